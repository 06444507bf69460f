// The four managed states the shell registers before the first command arrives, and the
// type each state of the command table names.
//
// AppServices is the configuration module's. AppState (the shell's: capture object, clipboard
// lock, tray), PerformanceState and LlmPerformanceState (the history module's speed
// statistics) are placeholders until their owners build them: each owner then replaces its
// struct here by `using X = pelzan::<module>::X;`, and every command bound to the state gets
// the real one.
#pragma once

#include "config/services.hpp"
#include "dispatch/table_types.hpp"

namespace pelzan::dispatch {

using AppServices = config::AppServices;

// Placeholder: the shell's lock-guarded state (capture object, clipboard lock, tray).
struct AppState {};

// Placeholder: the recognition speed statistics.
struct PerformanceState {};

// Placeholder: the language-model speed statistics.
struct LlmPerformanceState {};

template <table::StateKind K>
struct StateType;
template <>
struct StateType<table::StateKind::AppState> {
  using type = AppState;
};
template <>
struct StateType<table::StateKind::AppServices> {
  using type = AppServices;
};
template <>
struct StateType<table::StateKind::PerformanceState> {
  using type = PerformanceState;
};
template <>
struct StateType<table::StateKind::LlmPerformanceState> {
  using type = LlmPerformanceState;
};

template <table::StateKind K>
using state_type_t = typename StateType<K>::type;

}  // namespace pelzan::dispatch

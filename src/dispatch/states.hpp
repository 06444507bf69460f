// The four managed states the shell registers before the first command arrives, and the
// type each state of the command table names.
//
// AppServices is the configuration module's; AppState (capture object, clipboard lock, tray),
// PerformanceState and LlmPerformanceState are the shell's.
#pragma once

#include "app/state.hpp"
#include "config/services.hpp"
#include "dispatch/table_types.hpp"

namespace pelzan::dispatch {

using AppServices = config::AppServices;

using AppState = app::AppState;
using PerformanceState = app::PerformanceState;
using LlmPerformanceState = app::LlmPerformanceState;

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

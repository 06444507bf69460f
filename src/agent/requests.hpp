// The request records of the agent commands, read from the command argument `req` through the
// record toolkit: an object (members looked at in ascending byte order of their keys, unknown
// members skipped) or an array of the values in field order.
#pragma once

#include <optional>
#include <string>
#include <tuple>

#include "core/json/codec.hpp"

namespace pelzan::agent {

struct ResolveIntentRequest {
  std::string utterance;
  std::optional<std::string> preferred_host;
  std::optional<std::string> preferred_repo;
  std::optional<std::string> force_mode;
};

struct PreviewCommandRequest {
  std::string host;
  std::string action;
  std::string mode;
  std::string cwd;
  std::string task_prompt;
  std::optional<std::string> target_session_id;
  std::optional<std::string> context_note;
};

struct DispatchAgentRequest {
  std::string host;
  std::string action;
  std::string mode;
  std::string cwd;
  std::string task_prompt;
  std::optional<std::string> target_session_id;
  std::optional<std::string> context_note;
  std::optional<std::string> raw_utterance;

  // The first seven fields, as the composition takes them.
  PreviewCommandRequest preview() const {
    return {host, action, mode, cwd, task_prompt, target_session_id, context_note};
  }
};

struct McpSetupRequest {
  bool enable = false;
};

// The object form as the record readers want it: members once each, in ascending byte order
// of their keys (the dispatcher hands them in arrival order).
json::Node members_in_key_order(const json::Node& n);

}  // namespace pelzan::agent

namespace pelzan::json {

template <>
struct Record<agent::ResolveIntentRequest> {
  using R = agent::ResolveIntentRequest;
  static constexpr std::string_view name = "ResolveIntentRequest";
  static constexpr auto fields = std::make_tuple(
      field("utterance", &R::utterance),
      field("preferredHost", &R::preferred_host).optional().array_defaulted(),
      field("preferredRepo", &R::preferred_repo).optional().array_defaulted(),
      field("forceMode", &R::force_mode).optional().array_defaulted());
};

template <>
struct Record<agent::PreviewCommandRequest> {
  using R = agent::PreviewCommandRequest;
  static constexpr std::string_view name = "PreviewCommandRequest";
  static constexpr auto fields = std::make_tuple(
      field("host", &R::host), field("action", &R::action), field("mode", &R::mode), field("cwd", &R::cwd),
      field("taskPrompt", &R::task_prompt),
      field("targetSessionId", &R::target_session_id).optional().array_defaulted(),
      field("contextNote", &R::context_note).optional().array_defaulted());
};

template <>
struct Record<agent::DispatchAgentRequest> {
  using R = agent::DispatchAgentRequest;
  static constexpr std::string_view name = "DispatchAgentRequest";
  static constexpr auto fields = std::make_tuple(
      field("host", &R::host), field("action", &R::action), field("mode", &R::mode), field("cwd", &R::cwd),
      field("taskPrompt", &R::task_prompt),
      field("targetSessionId", &R::target_session_id).optional().array_defaulted(),
      field("contextNote", &R::context_note).optional().array_defaulted(),
      field("rawUtterance", &R::raw_utterance).optional().array_defaulted());
};

template <>
struct Record<agent::McpSetupRequest> {
  using R = agent::McpSetupRequest;
  static constexpr std::string_view name = "McpSetupRequest";
  static constexpr auto fields = std::make_tuple(field("enable", &R::enable));
};

// The four requests read their members in key order, whatever order they arrived in.
template <class T>
struct KeyOrderedRecordCodec {
  static Result<T> read(const Node& n) { return read_record<T>(agent::members_in_key_order(n)); }
  static void write(Writer& w, const T& v) { write_record(w, v); }
};
template <>
struct Codec<agent::ResolveIntentRequest> : KeyOrderedRecordCodec<agent::ResolveIntentRequest> {};
template <>
struct Codec<agent::PreviewCommandRequest> : KeyOrderedRecordCodec<agent::PreviewCommandRequest> {};
template <>
struct Codec<agent::DispatchAgentRequest> : KeyOrderedRecordCodec<agent::DispatchAgentRequest> {};
template <>
struct Codec<agent::McpSetupRequest> : KeyOrderedRecordCodec<agent::McpSetupRequest> {};

}  // namespace pelzan::json

// recorder_summarize and recorder_set_auto_summary with their consent boxes.
#include <future>

#include "core/async_lock.hpp"
#include "core/runtime.hpp"

#include "framework/plugins/dialog.hpp"
#include "recorder/commands.hpp"
#include "recorder/errors.hpp"
#include "recorder/summary.hpp"

namespace pelzan::recorder {
namespace {

// One consent question on the screen at a time: a second command waits for the first to
// answer, in arrival order, without holding a thread while it waits.
core::AsyncFifoLock& summary_consent_lock() {
  static core::AsyncFifoLock lock;
  return lock;
}

// Runs `body` under the consent lock on a blocking worker (the body waits for a dialog) and
// hands its answer to `done`.
void under_consent_lock(const framework::App& app, std::function<std::expected<void, std::string>()> body,
                        SummaryAnswer done) {
  summary_consent_lock().acquire([app, body = std::move(body), done = std::move(done)](core::AsyncFifoLock::Held held) {
    app.runtime().spawn_blocking([held = std::move(held), body = std::move(body), done = std::move(done)]() mutable {
      auto answer = body();
      held.release();
      done(std::move(answer));
    });
  });
}

// The synchronous form of an asynchronous command: waits for its answer.
std::expected<void, std::string> wait_for(const std::function<void(SummaryAnswer)>& start) {
  auto promise = std::make_shared<std::promise<std::expected<void, std::string>>>();
  auto future = promise->get_future();
  start([promise](std::expected<void, std::string> r) { promise->set_value(std::move(r)); });
  try {
    return future.get();
  } catch (const std::future_error&) {
    return std::unexpected(std::string("the command ended without an answer"));
  }
}

bool is_chinese(std::string_view lang) { return lang.size() >= 2 && lang.starts_with("zh"); }

struct BoxTexts {
  std::string title;
  std::string message;
  std::string ok;
  std::string cancel;
};

BoxTexts box_texts(std::string_view lang, std::string_view label, bool automatic) {
  const std::string l(label);
  if (is_chinese(lang)) {
    if (automatic)
      return {"开启录音笔自动总结？",
              "每次主动停止录音后，Pelzan 会将该条录音的转写全文发送到 " + l +
                  " 生成总结。音频留在本机。你可以随时在录音笔里关闭此开关。",
              "开启自动总结", "取消"};
    return {"发送这条转写以生成总结？", "Pelzan 会将这条录音的转写全文发送到 " + l + " 生成总结。音频留在本机。",
            "发送转写", "取消"};
  }
  if (automatic)
    return {"Enable automatic summaries?",
            "Each time you stop a recording, Pelzan will send its full transcript to " + l +
                " to generate a summary. Audio stays on this computer. You can turn this off in Recorder at any time.",
            "Enable automatic summaries", "Cancel"};
  return {"Send this transcript for summarization?",
          "Pelzan will send the full transcript of this recording to " + l +
              " to generate a summary. Audio stays on this computer.",
          "Send transcript", "Cancel"};
}

}  // namespace

std::mutex& recorder_operation_lock() {
  static std::mutex lock;
  return lock;
}

bool confirm_summary_consent(const framework::Window& window, std::string_view lang, std::string_view label,
                             bool automatic) {
  auto dialogs = window.app().plugin<framework::Dialogs>();
  if (!dialogs) return false;
  BoxTexts texts = box_texts(lang, label, automatic);
  framework::DialogRequest request;
  request.kind = framework::DialogRequest::Kind::Confirm;
  request.title = std::move(texts.title);
  request.message = std::move(texts.message);
  request.ok_label = std::move(texts.ok);
  request.cancel_label = std::move(texts.cancel);
  request.parent_window = window.label();
  auto answer = dialogs->blocking_show(std::move(request));
  return answer && answer->accepted;
}

namespace {

std::expected<void, std::string> summarize_locked(const framework::Window& window, const std::string& id,
                                                  const std::string& lang) {
  const framework::App app = window.app();
  auto loaded = load_recording(id);
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded) return code_failure("RECORDER_NOT_SUMMARIZABLE");
  const Record original = std::move(**loaded);
  const bool settled = original.status == RecordStatus::Ready || original.status == RecordStatus::Failed ||
                       original.status == RecordStatus::Empty;
  if (!settled || is_blank(original.transcript)) return code_failure("RECORDER_NOT_SUMMARIZABLE");

  auto target = summary_llm_target(app);
  if (!target) return std::unexpected(target.error());
  if (!confirm_summary_consent(window, lang, target->label, false)) return {};

  std::lock_guard operation(recorder_operation_lock());
  auto again = summary_llm_target(app);
  if (!again) return std::unexpected(again.error());
  if (again->fingerprint != target->fingerprint) return code_failure(kAiDestinationChanged);

  Record copy = original;
  copy.status = RecordStatus::Summarizing;
  copy.error.reset();
  auto store = open_recorder_store();
  if (!store) return std::unexpected(store.error());
  auto updated = update_recording(*store, copy, &original);
  if (!updated) return std::unexpected(updated.error());
  if (!*updated) return code_failure("RECORDER_NOT_SUMMARIZABLE");
  emit_recorder_changed(app);
  spawn_recording_summary(app, std::move(copy), lang, ManualConsent{again->fingerprint});
  return {};
}

std::expected<void, std::string> set_auto_summary_locked(const framework::Window& window, bool enabled,
                                                         const std::string& lang) {
  const framework::App app = window.app();
  if (!enabled) {
    auto r = set_auto_summary_consent(std::nullopt, app);
    if (!r) return r;
    emit_recorder_changed(app);
    return {};
  }
  auto target = summary_llm_target(app);
  if (!target) return std::unexpected(target.error());
  if (!confirm_summary_consent(window, lang, target->label, true)) return {};
  auto r = set_auto_summary_consent(ConsentRequest{target->label, target->fingerprint}, app);
  if (!r) return r;
  emit_recorder_changed(app);
  return {};
}

}  // namespace

void recorder_summarize_later(const framework::Window& window, std::string id, std::string lang, SummaryAnswer done) {
  under_consent_lock(
      window.app(), [window, id = std::move(id), lang = std::move(lang)] { return summarize_locked(window, id, lang); },
      std::move(done));
}

void recorder_set_auto_summary_later(const framework::Window& window, bool enabled, std::string lang,
                                     SummaryAnswer done) {
  under_consent_lock(
      window.app(), [window, enabled, lang = std::move(lang)] { return set_auto_summary_locked(window, enabled, lang); },
      std::move(done));
}

std::expected<void, std::string> recorder_summarize(const framework::Window& window, const std::string& id,
                                                    const std::string& lang) {
  return wait_for([&](SummaryAnswer done) { recorder_summarize_later(window, id, lang, std::move(done)); });
}

std::expected<void, std::string> recorder_set_auto_summary(const framework::Window& window, bool enabled,
                                                           const std::string& lang) {
  return wait_for([&](SummaryAnswer done) { recorder_set_auto_summary_later(window, enabled, lang, std::move(done)); });
}

}  // namespace pelzan::recorder

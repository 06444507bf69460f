#include "delivery/continuation.hpp"

#include <spdlog/spdlog.h>

#include "config/log_settings.hpp"
#include "platform/desktop_keys.hpp"
#include "text/text.hpp"

namespace pelzan::delivery {
namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto l = config::log_target("pelzan::input::continuation");
  return l;
}

char32_t first_char(std::string_view s) {
  std::size_t i = 0;
  return s.empty() ? 0 : text::next_char(s, i);
}

char32_t final_char(std::string_view s) {
  // Back to the start of the last UTF-8 sequence.
  std::size_t i = s.size();
  while (i > 0 && (static_cast<unsigned char>(s[i - 1]) & 0xC0) == 0x80) --i;
  if (i == 0) return 0;
  --i;
  return text::next_char(s, i);
}

bool letter_or_digit(char32_t c) { return text::is_alphabetic(c) || text::is_numeric(c); }

// A press that may have moved the caret or changed the field: any key but a lone modifier (the
// trigger is one) and the program's own, any button; not the wheel or a release.
bool user_press(const platform::InputEvent& e) {
  if (e.own) return false;
  if (e.kind == platform::InputKind::ButtonDown) return true;
  if (e.kind != platform::InputKind::KeyDown) return false;
  namespace vk = platform::vk;
  if (e.key == vk::Shift || e.key == vk::Control || e.key == vk::Alt || platform::is_modifier_key(e.key)) return false;
  return true;
}

}  // namespace

std::string_view joining_space(const std::optional<LandedDictation>& last, const DeliveryMoment& now,
                               std::string_view text) {
  if (!last || last->window == 0 || now.window != last->window) return "";
  if (now.pastes != last->pastes || now.user_input != last->user_input) return "";
  if (!now.sees_all_input && now.now - last->at > kUnseenInputContinues) return "";
  const char32_t before = last->last_char;
  const char32_t after = first_char(text);
  if (before == 0 || after == 0) return "";
  if (text::is_written_without_spaces(before) || text::is_written_without_spaces(after)) return "";
  if (!letter_or_digit(after)) return "";
  const bool ends_open = letter_or_digit(before) ||
                         (text::is_punctuation_or_symbol(before) && !text::is_opening_punctuation(before));
  return ends_open ? " " : "";
}

Continuation::Continuation(std::shared_ptr<platform::Platform> platform, std::shared_ptr<const core::Clock> clock)
    : platform_(std::move(platform)), clock_(clock ? std::move(clock) : core::system_clock()) {}

Continuation::~Continuation() {
  std::unique_ptr<platform::InputWatch> watch;
  {
    std::lock_guard l(mutex_);
    watch = std::move(watch_);
  }
}

void Continuation::ensure_watch() {
  if (watch_tried_ || !platform_) return;
  watch_tried_ = true;
  auto started = platform_->input().watch(platform::InputMask{.keys = true, .buttons = true, .motion = false},
                                          [counter = counter_](const platform::InputEvent& e) {
                                            if (user_press(e)) counter->fetch_add(1);
                                          });
  if (started) {
    watch_ = std::move(*started);
  } else {
    // Without the watch no press is seen: dictations then continue one another only within
    // the time the desktops that show no keys allow.
    log()->warn("[continuation] the desktop's keys and clicks cannot be watched: {}", started.error());
  }
}

std::string_view Continuation::before(platform::WindowId window, std::string_view text, std::uint64_t pastes) {
  std::lock_guard l(mutex_);
  ensure_watch();
  DeliveryMoment now;
  now.window = window;
  now.now = clock_->now();
  now.user_input = counter_->load();
  now.pastes = pastes;
  now.sees_all_input = watch_ != nullptr && platform_ && platform_->session().kind == platform::SessionKind::X11 &&
                       platform_->session().trigger == platform::TriggerMechanism::InputWatch;
  const std::string_view space = joining_space(last_, now, text);
  if (!space.empty()) log()->info("[continuation] the dictation continues the last one in its window: joined by a space");
  return space;
}

void Continuation::landed(platform::WindowId window, std::string_view text, std::uint64_t pastes) {
  std::lock_guard l(mutex_);
  const char32_t last = final_char(text);
  last_ = LandedDictation{window, last, clock_->now(), counter_->load(), pastes};
}

}  // namespace pelzan::delivery

// Recording cues: mode resolution, the mute and duck policy over a scripted controller, the
// marker file, the deferred apply and its generation check in virtual time, restore and the
// start-up recovery.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "audio/recording_cues.hpp"
#include "support.hpp"
#include "support/hang_guard.hpp"

namespace pelzan::audio {
namespace {

using namespace std::chrono_literals;
using testing::LogLines;

TEST(RecordingAudioModeResolution, WordsOrTheOldSwitch) {
  struct Case {
    std::string text;
    bool mute_switch;
    RecordingAudioMode want;
  };
  const std::vector<Case> cases = {
      {"off", true, RecordingAudioMode::Off},     {" DUCK \t", false, RecordingAudioMode::Duck},
      {"Mute", false, RecordingAudioMode::Mute},  {"", true, RecordingAudioMode::Mute},
      {"", false, RecordingAudioMode::Off},       {"loud", true, RecordingAudioMode::Mute},
      {"loud", false, RecordingAudioMode::Off},   {"\u00a0duck\u00a0", false, RecordingAudioMode::Duck},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resolve_recording_audio_mode(c.text, c.mute_switch), c.want) << "'" << c.text << "'";
  EXPECT_EQ(recording_audio_mode_name(RecordingAudioMode::Duck), "Duck");
}

// Answers what the test scripted and writes down every operation.
struct ScriptedControl final : SystemAudioControl {
  MuteQuery mute{1, MuteState::Unknown};
  std::optional<MuteState> second_mute;  // the state the next queries answer
  bool mute_done = false;
  std::optional<std::uint32_t> target;
  std::optional<float> level;
  bool level_done = false;
  std::vector<std::string> ops;

  MuteQuery mute_state() override {
    ops.push_back("mute_state");
    MuteQuery q = mute;
    if (second_mute) mute.state = *second_mute;
    return q;
  }
  bool set_mute(std::uint32_t t, bool m) override {
    ops.push_back("set_mute " + std::to_string(t) + (m ? " on" : " off"));
    return mute_done;
  }
  std::optional<std::uint32_t> volume_target() override { return target; }
  std::optional<float> volume_level() override { return level; }
  bool set_volume_level(std::uint32_t t, float l) override {
    std::ostringstream s;
    s << "set_level " << t << " " << l;
    ops.push_back(s.str());
    return level_done;
  }
};

TEST(RecordingCuePolicy, MuteAndDuckOverControllerAnswers) {
  struct Case {
    const char* what;
    RecordingAudioMode mode;
    std::function<void(ScriptedControl&)> script;
    AppliedCue want;
    std::string marker;
  };
  using M = RecordingAudioMode;
  const std::vector<Case> cases = {
      {"mute: not muted, mute works", M::Mute,
       [](ScriptedControl& c) { c.mute = {4, MuteState::NotMuted}, c.mute_done = true; }, CueMuted{4}, "4"},
      {"mute: already muted", M::Mute, [](ScriptedControl& c) { c.mute = {4, MuteState::Muted}; }, std::monostate{}, ""},
      {"mute: unknown state, volume to zero", M::Mute,
       [](ScriptedControl& c) { c.target = 3, c.level = 0.8f, c.level_done = true; }, CueLowered{3, 0.8f},
       "duck:3:0.8000"},
      {"mute: mute refused, volume already silent", M::Mute,
       [](ScriptedControl& c) { c.mute = {4, MuteState::NotMuted}, c.target = 3, c.level = 0.01f, c.level_done = true; },
       std::monostate{}, ""},
      {"duck: lowers to 15 %", M::Duck,
       [](ScriptedControl& c) { c.mute = {2, MuteState::NotMuted}, c.target = 5, c.level = 0.6f, c.level_done = true; },
       CueLowered{5, 0.6f}, "duck:5:0.6000"},
      {"duck: already quiet", M::Duck, [](ScriptedControl& c) { c.target = 5, c.level = 0.15f, c.level_done = true; },
       std::monostate{}, ""},
      {"duck: muted output left alone", M::Duck,
       [](ScriptedControl& c) { c.mute = {2, MuteState::Muted}, c.target = 5, c.level = 0.9f, c.level_done = true; },
       std::monostate{}, ""},
      {"duck: no volume, falls back to mute", M::Duck,
       [](ScriptedControl& c) { c.mute = {2, MuteState::NotMuted}, c.mute_done = true; }, CueMuted{2}, "2"},
      {"duck: fallback only when the second query says not muted", M::Duck,
       [](ScriptedControl& c) { c.mute = {2, MuteState::NotMuted}, c.second_mute = MuteState::Unknown, c.mute_done = true; },
       std::monostate{}, ""},
      {"off: nothing asked", M::Off, [](ScriptedControl& c) { c.mute = {2, MuteState::NotMuted}, c.mute_done = true; },
       std::monostate{}, ""},
  };
  for (const auto& c : cases) {
    ScriptedControl control;
    c.script(control);
    AppliedCue applied;
    const bool changed = run_cue_policy(control, c.mode, applied);
    EXPECT_EQ(changed, !std::holds_alternative<std::monostate>(c.want)) << c.what;
    EXPECT_EQ(applied, c.want) << c.what;
    EXPECT_EQ(mute_marker_text(applied), c.marker) << c.what;
    if (c.mode == M::Off) {
      EXPECT_TRUE(control.ops.empty()) << c.what;
    }
  }

  // The duck level: the smaller of the level and max(0.15 × level, 0.05).
  ScriptedControl control;
  control.mute = {1, MuteState::NotMuted};
  control.target = 9;
  control.level = 0.2f;
  control.level_done = true;
  AppliedCue applied;
  ASSERT_TRUE(run_cue_policy(control, M::Duck, applied));
  EXPECT_EQ(control.ops.back(), "set_level 9 0.05");
  // A change already recorded blocks a second one.
  EXPECT_FALSE(run_cue_policy(control, M::Mute, applied));
}

TEST(MuteMarker, ReadsWhatItWrites) {
  EXPECT_EQ(parse_mute_marker("duck:3:0.8000"), AppliedCue(CueLowered{3, 0.8f}));
  EXPECT_EQ(parse_mute_marker("  duck:+12:0.5\n"), AppliedCue(CueLowered{12, 0.5f}));
  EXPECT_EQ(parse_mute_marker("7"), AppliedCue(CueMuted{7}));
  EXPECT_FALSE(parse_mute_marker("duck:-1:0.5"));
  EXPECT_FALSE(parse_mute_marker("duck:3"));
  EXPECT_FALSE(parse_mute_marker("rubbish"));
}

struct CuesRig {
  std::filesystem::path dir;
  std::shared_ptr<ScriptedControl> control = std::make_shared<ScriptedControl>();
  std::shared_ptr<core::FakeClock> clock = std::make_shared<core::FakeClock>();
  CuePreferences prefs{"mute", false, false};
  bool dir_known = true;
  std::unique_ptr<RecordingCues> cues;

  CuesRig() {
    dir = std::filesystem::temp_directory_path() /
          ("pelzan-cues-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::create_directories(dir);
    control->mute = {6, MuteState::NotMuted};
    control->mute_done = true;
    cues = std::make_unique<RecordingCues>(RecordingCues::Options{
        control, clock,
        [this]() -> std::optional<std::filesystem::path> {
          if (!dir_known) return std::nullopt;
          return dir;
        },
        [this] { return prefs; }});
  }
  ~CuesRig() {
    cues->wait_deferred(5s);
    std::filesystem::remove_all(dir);
  }
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::filesystem::path marker() const { return dir / "muted-by-pelzan"; }
  std::string marker_text() const {
    std::ifstream in(marker(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

TEST(RecordingCues, ApplyWritesTheMarkerAndRestoreUndoesAndDeletesIt) {
  CuesRig rig;
  LogLines log("pelzan::recording_cues");
  rig.cues->apply_recording_audio_mode();
  EXPECT_EQ(rig.cues->generation(), 1u);
  EXPECT_EQ(rig.cues->applied(), AppliedCue(CueMuted{6}));
  EXPECT_EQ(rig.marker_text(), "6");
  EXPECT_TRUE(log.has("[Cues] system output Mute applied while recording"));

  rig.cues->apply_recording_audio_mode();  // one change at a time
  EXPECT_EQ(rig.control->ops, (std::vector<std::string>{"mute_state", "set_mute 6 on"}));

  rig.cues->restore_muted_audio();
  EXPECT_EQ(rig.cues->generation(), 3u);
  EXPECT_EQ(rig.cues->applied(), AppliedCue(std::monostate{}));
  EXPECT_FALSE(std::filesystem::exists(rig.marker()));
  EXPECT_EQ(rig.control->ops.back(), "set_mute 6 off");

  rig.prefs.recording_audio_mode = "off";
  rig.cues->apply_recording_audio_mode();
  EXPECT_EQ(rig.cues->generation(), 4u);  // counted, nothing done
  EXPECT_EQ(rig.control->ops.size(), 3u);
}

TEST(RecordingCues, TheStartCueDefersTheApplyAndAStopVoidsIt) {
  CuesRig rig;
  rig.prefs.start_cue = true;
  rig.cues->apply_recording_audio_mode();
  ASSERT_TRUE(rig.clock->await_waiters(1));
  rig.clock->advance(100ms);
  rig.cues->restore_muted_audio();  // a stop within 220 ms
  rig.clock->advance(120ms);
  ASSERT_TRUE(rig.cues->wait_deferred(5s));
  EXPECT_EQ(rig.cues->applied(), AppliedCue(std::monostate{}));
  EXPECT_TRUE(rig.control->ops.empty());
  EXPECT_FALSE(std::filesystem::exists(rig.marker()));

  rig.cues->apply_recording_audio_mode();
  ASSERT_TRUE(rig.clock->await_waiters(1));
  rig.clock->advance(219ms);
  EXPECT_TRUE(rig.control->ops.empty());
  rig.clock->advance(1ms);
  ASSERT_TRUE(rig.cues->wait_deferred(5s));
  EXPECT_EQ(rig.cues->applied(), AppliedCue(CueMuted{6}));
  EXPECT_EQ(rig.marker_text(), "6");
}

TEST(RecordingCues, ThisPlatformsControllerTouchesNothing) {
  CuesRig rig;
  RecordingCues inert(RecordingCues::Options{std::make_shared<InertAudioControl>(), rig.clock,
                                             [&]() -> std::optional<std::filesystem::path> { return rig.dir; },
                                             [] { return CuePreferences{"", true, false}; }});
  LogLines log("pelzan::recording_cues");
  inert.apply_recording_audio_mode();
  inert.restore_muted_audio();
  EXPECT_FALSE(std::filesystem::exists(rig.marker()));
  EXPECT_TRUE(log.all().empty());
}

TEST(RecordingCues, APoisonedStateOrUnknownDirectoryIsSilent) {
  CuesRig rig;
  rig.dir_known = false;
  rig.cues->apply_recording_audio_mode();
  EXPECT_EQ(rig.cues->applied(), AppliedCue(CueMuted{6}));  // applied, no marker possible
  rig.cues->restore_muted_audio();

  rig.dir_known = true;
  rig.cues->set_poisoned(true);
  rig.cues->apply_recording_audio_mode();
  rig.cues->restore_muted_audio();
  EXPECT_EQ(rig.control->ops.size(), 3u);  // mute_state, set_mute on, set_mute off from before
  EXPECT_FALSE(std::filesystem::exists(rig.marker()));
}

TEST(RecordingCues, StartUpRecoveryUndoesAndDeletesAnyMarker) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" duck:3:0.8000 ", "set_level 3 0.8"},
      {"12", "set_mute 12 off"},
      {"not a marker", ""},
  };
  for (const auto& [content, undo] : cases) {
    CuesRig rig;
    {
      std::ofstream out(rig.marker(), std::ios::binary);
      out << content;
    }
    rig.cues->recover_mute_marker();
    EXPECT_FALSE(std::filesystem::exists(rig.marker())) << content;
    if (undo.empty()) {
      EXPECT_TRUE(rig.control->ops.empty()) << content;
    } else {
      EXPECT_EQ(rig.control->ops, std::vector<std::string>{undo}) << content;
    }
  }
  CuesRig rig;
  rig.cues->recover_mute_marker();  // no marker: nothing
  EXPECT_TRUE(rig.control->ops.empty());
}

// A FIFO or a folder at the marker's path is no marker: the cue is applied and undone all the
// same, nothing blocks, the thing at the path is left as it is, and the cause is logged once.
TEST(RecordingCues, WhatIsNotAFileAtTheMarkersPathIsLeftAlone) {
  for (const bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "a FIFO" : "a folder");
    CuesRig rig;
    if (fifo) {
      ASSERT_EQ(::mkfifo(rig.marker().c_str(), 0600), 0);
    } else {
      std::filesystem::create_directory(rig.marker());
    }
    const auto type = std::filesystem::symlink_status(rig.marker()).type();
    LogLines log("pelzan::recording_cues");
    ASSERT_TRUE(testsupport::answers_within(
        [&] {
          rig.cues->apply_recording_audio_mode();
          rig.cues->restore_muted_audio();
          rig.cues->apply_recording_audio_mode();
          rig.cues->restore_muted_audio();
          rig.cues->recover_mute_marker();
        },
        {rig.marker()}))
        << "the marker's writer blocked";
    EXPECT_EQ(rig.control->ops.back(), "set_mute 6 off");
    EXPECT_EQ(std::filesystem::symlink_status(rig.marker()).type(), type) << "left as it was";
    const std::string cause = fifo ? "not a regular file" : "Is a directory (os error 21)";
    EXPECT_EQ(log.count("[Cues] " + rig.marker().string() + " cannot be written (" + cause +
                        "); the cue stands without a marker to undo it after a crash"),
              1u);
  }
}

}  // namespace
}  // namespace pelzan::audio

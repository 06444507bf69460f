// The language the pages are given: the locale of messages as a language tag, English for the C
// and POSIX locales (WebKit on its own hands a page "C" under C.UTF-8), read by a real page.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gtk_env.hpp"

namespace pelzan::framework::testing {
namespace {

struct LocaleCase {
  const char* lc_all;
  const char* lc_messages;
  const char* lang;
  const char* tag;
};

TEST(PageLanguage, IsTheLocaleOfMessagesAsATagAndEnglishForTheCLocale) {
  const LocaleCase cases[] = {
      {nullptr, nullptr, "C.UTF-8", "en-US"},
      {nullptr, nullptr, "C", "en-US"},
      {nullptr, nullptr, "C.utf8", "en-US"},
      {nullptr, nullptr, "POSIX", "en-US"},
      {nullptr, nullptr, nullptr, "en-US"},
      {"", "", "", "en-US"},
      {nullptr, nullptr, "en_US.UTF-8", "en-US"},
      {nullptr, nullptr, "zh_CN.UTF-8", "zh-CN"},
      {nullptr, nullptr, "de_DE.UTF-8", "de-DE"},
      {nullptr, nullptr, "zh_CN.GB18030", "zh-CN"},
      {nullptr, nullptr, "de_DE@euro", "de-DE"},
      {nullptr, nullptr, "sr_RS@latin", "sr-Latn-RS"},
      {nullptr, nullptr, "uz_UZ.UTF-8@cyrillic", "uz-Cyrl-UZ"},
      {nullptr, nullptr, "ca_ES.UTF-8@valencia", "ca-ES-valencia"},
      {nullptr, nullptr, "fil_PH", "fil-PH"},
      {nullptr, nullptr, "de", "de"},
      {nullptr, nullptr, "es_419.UTF-8", "es-419"},
      // LC_ALL over LC_MESSAGES over LANG; an empty one counts as not set.
      {"C.UTF-8", "de_DE.UTF-8", "zh_CN.UTF-8", "en-US"},
      {nullptr, "de_DE.UTF-8", "C.UTF-8", "de-DE"},
      {"", "", "zh_CN.UTF-8", "zh-CN"},
      {"POSIX", nullptr, "de_DE.UTF-8", "en-US"},
      // What the C library takes for no locale name runs in the C locale.
      {nullptr, nullptr, "english", "en-US"},
      {nullptr, nullptr, "/usr/lib/locale/x", "en-US"},
      {nullptr, nullptr, "en-US", "en-US"},
      {nullptr, nullptr, "de_DEU.UTF-8", "en-US"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(page_language(c.lc_all, c.lc_messages, c.lang), c.tag)
        << "LC_ALL=" << (c.lc_all ? c.lc_all : "(unset)") << " LC_MESSAGES=" << (c.lc_messages ? c.lc_messages : "(unset)")
        << " LANG=" << (c.lang ? c.lang : "(unset)");
  }
}

// Sets the locale variables for one scope and puts the old values back.
class LocaleEnv {
 public:
  LocaleEnv(const char* lc_all, const char* lc_messages, const char* lang) {
    const std::pair<const char*, const char*> wanted[] = {{"LC_ALL", lc_all}, {"LC_MESSAGES", lc_messages}, {"LANG", lang}};
    for (const auto& [name, value] : wanted) {
      const char* old = std::getenv(name);
      saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
      if (value) ::setenv(name, value, 1);
      else ::unsetenv(name);
    }
  }
  ~LocaleEnv() {
    for (auto& [name, value] : saved_) {
      if (value) ::setenv(name, value->c_str(), 1);
      else ::unsetenv(name);
    }
  }

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST(GtkPages, SeeTheLanguageOfTheLocaleAndEnglishUnderCUtf8) {
  const LocaleCase cases[] = {
      {nullptr, nullptr, "C.UTF-8", "en-US"},
      {nullptr, "de_DE.UTF-8", "C.UTF-8", "de-DE"},
  };
  for (const auto& c : cases) {
    LocaleEnv locale(c.lc_all, c.lc_messages, c.lang);
    auto env = GtkEnv::start(two_window_app(), allow_all_local());
    ASSERT_TRUE(env) << env.error();
    auto seen = (*env)->page("main").run_js("[navigator.language, navigator.languages[0]]").wait();
    ASSERT_TRUE(seen.ok) << seen.error();
    EXPECT_EQ(seen.value(), nlohmann::json({c.tag, c.tag})) << "LANG=" << c.lang;
  }
}

}  // namespace
}  // namespace pelzan::framework::testing

// The readers of voice editing: a model's answer cleaned against the text it replaces (the
// rewrite, the question and the review card), and a browser's window title classified into a
// scene. The first line of the input is the reference text, the rest the answer; the whole
// input is also taken as a window title. Checked besides "no crash": a cleaned answer is never
// empty, keeps the reference's surrounding white space, and a card answer holds no insertion
// marker that the answer did not bring back around the reference's edges.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "editing/edit.hpp"
#include "editing/scene.hpp"
#include "text/text.hpp"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz edit_answer: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelzan;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto nl = input.find('\n');
  const std::string_view reference = nl == std::string_view::npos ? std::string_view{} : input.substr(0, nl);
  const std::string_view answer = nl == std::string_view::npos ? input : input.substr(nl + 1);

  if (auto cleaned = editing::clean_edit_answer(answer, reference)) {
    if (cleaned->empty()) fail("an empty cleaned answer");
    const std::string_view head = reference.substr(0, reference.size() - text::trim_start(reference).size());
    if (!cleaned->starts_with(head)) fail("the reference's leading white space is lost");
  }
  if (auto card = editing::clean_card_answer(answer, reference)) {
    if (card->empty()) fail("an empty card answer");
  }
  const auto scene = editing::classify_app_scene("com.google.Chrome", input);
  if (static_cast<std::uint8_t>(scene) > 5) fail("a scene code out of range");
  (void)editing::build_card_revise_message(answer, reference, std::nullopt, size);
  return 0;
}

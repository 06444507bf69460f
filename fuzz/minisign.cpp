// The readers of the update signature: the minisign signature file that comes with an update
// offer and the public key file of the build, and the UTF-8 check before them. Checked besides
// "no crash": a signature that was read is refused for data it was not made for under a key of
// its own id (the input cannot hold a valid signature of the fixed key below).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "updater/signature.hpp"

namespace {

namespace updater = pelzan::updater;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz minisign: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)updater::check_utf8({data, size});
  (void)updater::read_minisign_public_key(text);
  if (auto sig = updater::read_minisign_signature(text)) {
    // An all-zero key with the signature's own id: no input can carry its signature.
    updater::MinisignPublicKey key;
    key.key_id = sig->key_id;
    if (updater::minisign_verify(key, {data, size}, *sig)) fail("a signature verified under a key nobody holds");
  }
  return 0;
}

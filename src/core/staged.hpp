// A change to a record that the program holds in memory and keeps in a file: the change is
// made on a copy, the copy is saved, and only a successful save puts it in place. A failed
// save (a full disk, a folder at the file's path) or a change given up before its save leaves
// the record in memory exactly as it was, as the file is.
//
//   core::Staged staged(live);
//   staged.edit().items.push_back(item);
//   if (auto saved = staged.commit(save); !saved) return saved;  // `live` unchanged
#pragma once

#include <optional>
#include <utility>

namespace pelzan::core {

template <class T>
class Staged {
 public:
  explicit Staged(T& live) : live_(live) {}
  Staged(const Staged&) = delete;
  Staged& operator=(const Staged&) = delete;

  // The record as this change sees it: the copy once edit() made it, else the live record.
  const T& current() const { return copy_ ? *copy_ : live_; }
  // The copy to change (made on the first call).
  T& edit() {
    if (!copy_) copy_.emplace(live_);
    return *copy_;
  }
  bool edited() const { return copy_.has_value(); }

  // Saves current() with `save` (called with a const T&, answering something that tests true on
  // success, such as std::expected); on success the copy replaces the live record. Answers what
  // `save` answered. A failed save drops the copy.
  template <class Save>
  auto commit(Save&& save) {
    auto saved = std::forward<Save>(save)(current());
    if (saved && copy_) live_ = std::move(*copy_);
    copy_.reset();
    return saved;
  }

  // Gives the change up: the live record stays as it was.
  void discard() { copy_.reset(); }

 private:
  T& live_;
  std::optional<T> copy_;
};

}  // namespace pelzan::core

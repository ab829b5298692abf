/*
 * The command template is a sequence of Token values, each either literal text or a marker for a
 * placeholder.
 */
#pragma once
// One element of the tokenised command template.

#include <string>
#include <variant>

namespace fanrun {

struct Token {
  struct Text {
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct BasenameNoExtension { friend bool operator==(BasenameNoExtension, BasenameNoExtension) = default; };
  struct Basename { friend bool operator==(Basename, Basename) = default; };
  struct Dirname { friend bool operator==(Dirname, Dirname) = default; };
  struct JobId { friend bool operator==(JobId, JobId) = default; };
  struct Input { friend bool operator==(Input, Input) = default; };
  struct RemoveExtension { friend bool operator==(RemoveExtension, RemoveExtension) = default; };
  struct Slot { friend bool operator==(Slot, Slot) = default; };

  // Only Text carries data; the other alternatives are empty tags. Equality compares the
  // alternative first, then its content, so Text holding "{}" differs from Input.
  std::variant<Text, BasenameNoExtension, Basename, Dirname, JobId, Input, RemoveExtension, Slot>
      value;

  friend bool operator==(const Token&, const Token&) = default;
};

}  // namespace fanrun

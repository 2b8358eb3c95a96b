#pragma once
// Turns the bytes a terminal sends into keys: UTF-8 characters (control characters included, as
// themselves), and the escape sequences of cursor and editing keys. A push decoder: bytes may
// arrive in any split, an escape sequence or a character cut across two reads is completed by
// the next Feed. A lone ESC cannot be told from the start of a sequence until more bytes come or
// the caller decides that none will (Flush, after a short quiet spell).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pkg::kit::lineedit {

enum class KeyKind {
  kRune,       // a character: `rune` holds it (control characters such as 0x03 too)
  kAlt,        // ESC followed by a character (Alt+key): `rune` holds the character
  kEscape,     // a lone ESC
  kUp,
  kDown,
  kLeft,
  kRight,
  kHome,
  kEnd,
  kInsert,
  kDelete,
  kPageUp,
  kPageDown,
  kWordLeft,   // Ctrl/Alt + Left
  kWordRight,  // Ctrl/Alt + Right
  kUnknown,    // a complete sequence this decoder has no name for (dropped by the editor)
};

struct Key {
  KeyKind kind = KeyKind::kRune;
  char32_t rune = 0;
  bool operator==(const Key&) const = default;
};

// Stands in for bytes that are not UTF-8.
inline constexpr char32_t kReplacement = 0xFFFD;

class KeyDecoder {
 public:
  // Appends the keys completed by these bytes to out.
  void Feed(std::string_view bytes, std::vector<Key>& out);
  // Ends what is pending: a lone ESC becomes kEscape, a cut sequence kUnknown, a cut
  // character kReplacement.
  void Flush(std::vector<Key>& out);
  // Whether bytes are held waiting for the rest of a sequence or character.
  bool Pending() const { return state_ != State::kGround; }

 private:
  enum class State { kGround, kEsc, kCsi, kSs3, kUtf8 };
  // The longest parameter text kept of a control sequence; longer ones are dropped whole.
  static constexpr std::size_t kMaxSequence = 16;

  void Byte(unsigned char c, std::vector<Key>& out);
  void Ground(unsigned char c, std::vector<Key>& out);
  void CsiFinal(unsigned char final, std::vector<Key>& out);

  State state_ = State::kGround;
  std::string params_;     // parameter and intermediate bytes of a control sequence
  bool overlong_ = false;  // the sequence outgrew kMaxSequence
  char32_t cp_ = 0;        // the character being assembled
  int need_ = 0;           // continuation bytes still expected
  unsigned char lo_ = 0x80, hi_ = 0xBF;  // allowed range of the next continuation byte
};

}  // namespace pkg::kit::lineedit

/*
 * Runs a small state machine over the input and appends each key to the caller's vector as soon as
 * its last byte is seen. Byte dispatches on state_, Ground starts a character or an escape, and
 * CsiFinal names a finished control sequence from the text gathered in params_. What is unfinished
 * stays in the members between calls, so one decoder must see the bytes of one stream in order. A
 * byte that cannot continue a pending control sequence or UTF-8 character closes it with one key
 * and then goes through Ground, so it still counts.
 */
#include "pkg/kit/lineedit/key_decoder.h"

namespace pkg::kit::lineedit {

void KeyDecoder::Feed(std::string_view bytes, std::vector<Key>& out) {
  // The cast matters where char is signed: the range checks further down need values from 0 to
  // 255.
  for (char ch : bytes) Byte(static_cast<unsigned char>(ch), out);
}

void KeyDecoder::Flush(std::vector<Key>& out) {
  switch (state_) {
    case State::kGround:
      return;
    case State::kEsc:
      out.push_back({KeyKind::kEscape, 0});
      break;
    case State::kCsi:
    case State::kSs3:
      out.push_back({KeyKind::kUnknown, 0});
      break;
    case State::kUtf8:
      out.push_back({KeyKind::kRune, kReplacement});
      break;
  }
  // params_ may keep old text here; entering kCsi clears it, so nothing leaks into the next
  // sequence.
  state_ = State::kGround;
}

void KeyDecoder::Byte(unsigned char c, std::vector<Key>& out) {
  switch (state_) {
    case State::kGround:
      Ground(c, out);
      return;
    case State::kEsc:
      if (c == '[') {
        state_ = State::kCsi;
        params_.clear();
        overlong_ = false;
      } else if (c == 'O') {
        state_ = State::kSs3;
      } else if (c == 0x1B) {
        out.push_back({KeyKind::kEscape, 0});  // the first ESC stood alone; this one may not
      } else if (c < 0x80) {
        out.push_back({KeyKind::kAlt, c});
        state_ = State::kGround;
      } else {
        // ESC before a non-ASCII byte is not taken as Alt: 1B C3 A9 gives kEscape, then the
        // character U+00E9.
        out.push_back({KeyKind::kEscape, 0});
        state_ = State::kGround;
        Ground(c, out);
      }
      return;
    case State::kCsi:
      if (c >= 0x20 && c <= 0x3F) {
        // Bytes past the limit are still consumed and the state stays kCsi, so the tail of a long
        // sequence never shows up as typed text.
        if (params_.size() < kMaxSequence) {
          params_.push_back(static_cast<char>(c));
        } else {
          overlong_ = true;
        }
      } else if (c >= 0x40 && c <= 0x7E) {
        state_ = State::kGround;
        if (overlong_) {
          out.push_back({KeyKind::kUnknown, 0});
        } else {
          CsiFinal(c, out);
        }
      } else {
        // A control character or a non-ASCII byte cannot be part of the sequence: it ends
        // there, and the byte counts on its own.
        out.push_back({KeyKind::kUnknown, 0});
        state_ = State::kGround;
        Ground(c, out);
      }
      return;
    case State::kSs3: {
      // Reset first, because Ground below may enter a new state (ESC O ESC must end in kEsc),
      // which a later reset would wipe out.
      state_ = State::kGround;
      switch (c) {
        case 'A': out.push_back({KeyKind::kUp, 0}); return;
        case 'B': out.push_back({KeyKind::kDown, 0}); return;
        case 'C': out.push_back({KeyKind::kRight, 0}); return;
        case 'D': out.push_back({KeyKind::kLeft, 0}); return;
        case 'H': out.push_back({KeyKind::kHome, 0}); return;
        case 'F': out.push_back({KeyKind::kEnd, 0}); return;
        default: break;
      }
      out.push_back({KeyKind::kUnknown, 0});
      // Bytes 0x40 to 0x7E count as the end of the sequence and are swallowed: ESC O P is one
      // kUnknown, while ESC O 0x03 is kUnknown followed by the character 0x03.
      if (c < 0x40 || c > 0x7E) Ground(c, out);
      return;
    }
    case State::kUtf8:
      if (c >= lo_ && c <= hi_) {
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC. Only the second
        // byte can have a narrowed range, so the full one is restored after it.
        cp_ = (cp_ << 6) | (c & 0x3F);
        lo_ = 0x80;
        hi_ = 0xBF;
        if (--need_ == 0) {
          out.push_back({KeyKind::kRune, cp_});
          state_ = State::kGround;
        }
      } else {
        out.push_back({KeyKind::kRune, kReplacement});
        state_ = State::kGround;
        Ground(c, out);
      }
      return;
  }
}

void KeyDecoder::Ground(unsigned char c, std::vector<Key>& out) {
  if (c == 0x1B) {
    state_ = State::kEsc;
    return;
  }
  if (c < 0x80) {
    out.push_back({KeyKind::kRune, c});
    return;
  }
  // Lead bytes and the ranges their second byte must fall in (no overlong forms, no
  // surrogates, nothing above U+10FFFF).
  lo_ = 0x80;
  hi_ = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need_ = 1;
    cp_ = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need_ = 2;
    cp_ = c & 0x0F;
    if (c == 0xE0) lo_ = 0xA0;
    if (c == 0xED) hi_ = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need_ = 3;
    cp_ = c & 0x07;
    if (c == 0xF0) lo_ = 0x90;
    if (c == 0xF4) hi_ = 0x8F;
  } else {
    // A stray continuation byte or an impossible lead is replaced at once and the state stays
    // kGround.
    out.push_back({KeyKind::kRune, kReplacement});
    return;
  }
  state_ = State::kUtf8;
}

void KeyDecoder::CsiFinal(unsigned char final, std::vector<Key>& out) {
  // "1;5C" (Ctrl) and "1;3C" (Alt) move by words; "1;2C" (Shift) moves as plain.
  const bool word = params_ == "1;5" || params_ == "1;3";
  // The text is compared whole, so any other modifier, such as "1;9", makes an arrow kUnknown.
  const bool plain = params_.empty() || params_ == "1" || params_ == "1;2";
  switch (final) {
    case 'A': out.push_back({plain || word ? KeyKind::kUp : KeyKind::kUnknown, 0}); return;
    case 'B': out.push_back({plain || word ? KeyKind::kDown : KeyKind::kUnknown, 0}); return;
    case 'C':
      out.push_back({word ? KeyKind::kWordRight : plain ? KeyKind::kRight : KeyKind::kUnknown, 0});
      return;
    case 'D':
      out.push_back({word ? KeyKind::kWordLeft : plain ? KeyKind::kLeft : KeyKind::kUnknown, 0});
      return;
    case 'H': out.push_back({KeyKind::kHome, 0}); return;
    case 'F': out.push_back({KeyKind::kEnd, 0}); return;
    case '~': {
      KeyKind k = KeyKind::kUnknown;
      if (params_ == "1" || params_ == "7") k = KeyKind::kHome;
      if (params_ == "4" || params_ == "8") k = KeyKind::kEnd;
      if (params_ == "2") k = KeyKind::kInsert;
      if (params_ == "3") k = KeyKind::kDelete;
      if (params_ == "5") k = KeyKind::kPageUp;
      if (params_ == "6") k = KeyKind::kPageDown;
      out.push_back({k, 0});
      return;
    }
    default:
      out.push_back({KeyKind::kUnknown, 0});
  }
}

}  // namespace pkg::kit::lineedit

#pragma once
// The second half of a paired action, run when the scope ends on whatever path it is left.
#include <cstdint>
#include <utility>

namespace drover {

// Runs `undo` once when the scope ends.
template <class Undo>
class ScopeExit {
 public:
  explicit ScopeExit(Undo undo) : m_undo(std::move(undo)) {}
  ~ScopeExit() { m_undo(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  Undo m_undo;
};

// Bits set in a flag word for a scope and cleared when it ends (cleared, not put back: the
// bits are never set on entry). No bits: nothing is touched.
class ScopedFlagBits {
 public:
  ScopedFlagBits(std::uint32_t& word, std::uint32_t bits) : m_word(word), m_bits(bits) { m_word |= m_bits; }
  ~ScopedFlagBits() { m_word &= ~m_bits; }
  ScopedFlagBits(const ScopedFlagBits&) = delete;
  ScopedFlagBits& operator=(const ScopedFlagBits&) = delete;

 private:
  std::uint32_t& m_word;
  const std::uint32_t m_bits;
};

}  // namespace drover

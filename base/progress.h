#pragma once
// The progress of an update sequence as phases: each phase owns a share of the progress bar
// (from, width in percent) and the step identifier it posts. A sequence declares its phases
// once; a primitive reports only how far it got within the phase it was handed, and the phase
// turns that into the UM_PROGRESS posts of the message protocol. Beside the posts, the byte
// counts go to an optional listener (a richer terminal line), never as extra posts.
#include <cstdint>

namespace drover {

// Contract: after every piece a phase moves, OnPhaseBytes gets its step and done of total bytes.
class IProgressListener {
 public:
  virtual ~IProgressListener() = default;
  // On the engine's thread; 0 < done <= total; step is the phase's UM_STEP identifier (0: none).
  // Quiet phases report too; a listener never causes or replaces a UM_PROGRESS post.
  virtual void OnPhaseBytes(std::uint32_t step, std::uint64_t done, std::uint64_t total) = 0;
};

// The listener of the byte counts (nullptr: none). Not owned.
void SetProgressListener(IProgressListener* listener);

// One phase of a sequence: its step identifier and its share [from, from + width] of the bar.
class ProgressSpan {
 public:
  constexpr ProgressSpan(std::uint32_t step, std::uint32_t from, std::uint32_t width, bool posts = true)
      : m_step(step), m_from(from), m_width(width), m_posts(posts) {}

  // The same phase without UM_PROGRESS posts (its step and byte counts stay).
  constexpr ProgressSpan Quiet() const { return ProgressSpan(m_step, m_from, m_width, false); }

  constexpr std::uint32_t Step() const { return m_step; }
  constexpr std::uint32_t From() const { return m_from; }
  constexpr std::uint32_t Width() const { return m_width; }
  constexpr bool Posts() const { return m_posts; }
  // from + done * width / total in integer arithmetic (total > 0).
  constexpr std::uintptr_t PercentAt(std::uint64_t done, std::uint64_t total) const {
    return static_cast<std::uintptr_t>(m_from + done * m_width / total);
  }

  // Posts UM_STEP with the phase's step; a phase without a step posts nothing.
  void Begin() const;
  // done of total bytes of the phase (total > 0): UM_PROGRESS at PercentAt unless quiet, and
  // the byte counts to the listener.
  void Advance(std::uint64_t done, std::uint64_t total) const;
  // The phase ran its course: UM_PROGRESS at from + width unless quiet.
  void End() const;

 private:
  std::uint32_t m_step;
  std::uint32_t m_from;
  std::uint32_t m_width;
  bool m_posts;
};

// The end of a job that succeeded: UM_PROGRESS with 100, then UM_RESULT with its identifier.
void PostJobDone(std::uint32_t resultId);

}  // namespace drover

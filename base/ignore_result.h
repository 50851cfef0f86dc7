#pragma once
// Marks the answer of a [[nodiscard]] device call that is deliberately not acted on; the
// second argument says why, at the call site.
namespace drover {

template <class T>
constexpr void IgnoreResult(T&& /*result*/, const char* /*why*/) noexcept {}

}  // namespace drover

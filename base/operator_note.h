#pragma once
// Notes for the operator that the specified console texts do not carry: what went wrong on
// the device and what to do about it. They go to standard error, never to the console texts,
// the result files or the exit code.
#include <functional>
#include <string_view>

namespace drover {

// Writes "drover: <text>" and a line break to standard error (or to the sink, when one is
// set). Thread-safe.
void NoteToOperator(std::string_view text);
// Replaces standard error as the notes' destination; an empty function restores it. For tests.
void SetOperatorNoteSink(std::function<void(std::string_view)> sink);

}  // namespace drover

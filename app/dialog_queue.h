#pragma once
// The main dialog's message queue: every post of the engine and the worker, and the dialog's
// own posts, wait here in order until the user-interface thread takes them. Nothing else
// crosses from the worker to the window, so the window needs no lock.
#include <cstdint>
#include <string>

#include "base/msg_queue.h"

namespace drover {

// Window messages of the platform the dialog also handles.
inline constexpr std::uint32_t WM_CLOSE = 0x0010;
inline constexpr std::uint32_t WM_DEVICECHANGE = 0x0219;
// The dialog's own messages (application range): what the worker and the engine hand the
// window besides the protocol's messages, queued behind them so that order is kept.
inline constexpr std::uint32_t WM_APP = 0x8000;
inline constexpr std::uint32_t UM_SET_VERDICT = WM_APP + 1;  // text: the countdown's verdict text
inline constexpr std::uint32_t UM_SET_LEFT = WM_APP + 2;     // text: the "Left" text
inline constexpr std::uint32_t UM_DISABLE_START = WM_APP + 3;

// A window message with the text some of the dialog's own messages carry.
struct UiMessage {
  std::uint32_t uMsg = 0;
  std::uintptr_t wParam = 0;
  std::intptr_t lParam = 0;
  std::string text;
};

// The user-interface thread's queue: the dialog wakes its event loop through SetWake and
// takes with TryTake, or WaitTake where no event loop runs.
using CUiQueue = CMessageQueue<UiMessage>;

}  // namespace drover

#pragma once

// Runs the thread's Win32 message queue, and JUCE's timers and async messages with it, for `ms`
// milliseconds (JUCE's runDispatchLoopUntil is compiled out of these builds).
#include <windows.h>

inline void pumpMessages (int ms)
{
    const auto deadline = GetTickCount64() + (ULONGLONG) ms;

    for (;;)
    {
        MSG message;
        while (PeekMessageW (&message, nullptr, 0, 0, PM_REMOVE))
        {
            TranslateMessage (&message);
            DispatchMessageW (&message);
        }

        const auto now = GetTickCount64();
        if (now >= deadline)
            return;

        const auto wait = deadline - now;
        MsgWaitForMultipleObjects (0, nullptr, FALSE, (DWORD) (wait < 10 ? wait : 10), QS_ALLINPUT);
    }
}

#pragma once
// The Qt seam's waiting for long work (platform/work.h) and its progress window.
class TCall;
class TWork;
class ProgressView;

// What the Qt seam keeps of the work it shows.
struct QtWorkState {
    // A close that came during the work waits to be carried out (once the
    // handler is back); its cancel is not reported.
    bool closing = false;
    ProgressView* shown = nullptr; // the innermost work waited for
};

// On the interface thread of a running QApplication.
bool QtCanShowWork();
void QtWaitForWork(TWork& work, const TCall& call, QtWorkState& state);
void QtPollWork(TWork& work, QtWorkState& state);
// The session ends: work on show is cancelled without a report; the
// session closes the window.
void QtEndWorkForSessionEnd(QtWorkState& state);

#pragma once
// The Qt seam's waiting for long work (platform/work.h) and its progress window.
class TCall;
class TWork;

// On the interface thread of a running QApplication.
bool QtCanShowWork();
// closing is set while a close of a window that came during the work waits
// to be carried out (once the handler is back), and cleared after it.
void QtWaitForWork(TWork& work, const TCall& call, bool& closing);
void QtPollWork(TWork& work, bool& closing);

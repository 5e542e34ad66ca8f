#pragma once
// The Qt seam's waiting for long work (platform/work.h) and its progress window.
class TCall;
class TWork;

// On the interface thread of a running QApplication.
bool QtCanShowWork();
void QtWaitForWork(TWork& work, const TCall& call);
void QtPollWork(TWork& work);

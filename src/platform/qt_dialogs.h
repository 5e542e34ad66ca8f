#pragma once
// The dialogs seam's Qt side: the program's message boxes, file dialogs,
// login prompt, trust question and progress window.
#include <memory>

#include "platform/dialogs.h"

std::unique_ptr<DialogsSeam> MakeQtDialogs();

// Export of the current result to a semicolon-separated text file.
#include "query_window/VarQry1.h"

void TfrmQuery::sbExportTxtClick() {}

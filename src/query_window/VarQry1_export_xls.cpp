// Export of the current result into a new spreadsheet.
#include "query_window/VarQry1.h"

void TfrmQuery::sbExportClick() {}

// What a user sees of their office, for the end-to-end runs: the office on
// the profile of $HOME / $XDG_CONFIG_HOME, reached over the pipe that
// Velmora uses.
//
//   office_probe cells ROWS COLUMNS  the spreadsheet documents' first sheets,
//                                    one line per row, cells as shown,
//                                    joined by '|'; a blank line between
//                                    documents
//   office_probe close               closes every document unsaved and ends
//                                    the office, as a user does
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "office_client.h"
#include "platform/automation/office_process.h"

int main(int argc, char** argv)
{
    if (argc < 2) return 2;
    try {
        const std::string profile = UserProfileDir();
        OfficeClient office(OfficeInfo{-1, OfficePipeName(profile), profile, false, false});
        if (std::strcmp(argv[1], "cells") == 0 && argc == 4) {
            const int rows = std::atoi(argv[2]), columns = std::atoi(argv[3]);
            bool first = true;
            for (const auto& doc : office.Spreadsheets()) {
                if (!first) std::puts("");
                first = false;
                for (int r = 1; r <= rows; ++r) {
                    std::string line;
                    for (int c = 1; c <= columns; ++c) {
                        const CellContent cell = ReadCell(doc, r, c);
                        line += (c > 1 ? "|" : "") + cell.text;
                        if (cell.kind == CellContent::Number) line += "#";
                    }
                    std::puts(line.c_str());
                }
            }
            return 0;
        }
        if (std::strcmp(argv[1], "close") == 0) {
            for (const auto& doc : office.Spreadsheets()) CloseDocument(doc);
            office.TerminateOffice();
            return 0;
        }
    } catch (const css::uno::Exception& e) {
        std::fprintf(stderr, "%s\n", ToUtf8(e.Message).c_str());
        return 1;
    }
    return 2;
}

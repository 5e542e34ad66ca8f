// A program that exports to the office the way Velmora does, for the tests
// of what it leaves behind: a session for its run, an application object,
// a workbook with a few cells. Then it ends as asked: "end" returns from
// main (the session ends), "crash" dies on the spot.
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "platform/automation/automation.h"
#include "platform/exceptions.h"

int main(int argc, char** argv)
{
    const bool crash = argc > 1 && std::strcmp(argv[1], "crash") == 0;
    try {
        AutomationSession run;
        Variant xl = CreateOleObject("Excel.Application");
        xl.Put("Visible", true);
        xl.CallGet("WorkBooks").Call("Add");
        for (std::int32_t i = 1; i <= 3; ++i) xl.Put("Cells", {1, i}, "field " + std::to_string(i));
        xl = Variant();
        std::puts("exported");
        std::fflush(stdout);
        if (crash) ::_exit(3);
    } catch (const Exception& e) {
        std::fprintf(stderr, "%s: %s.\n", e.ClassName().c_str(), e.Message().c_str());
        return 1;
    }
    return 0;
}

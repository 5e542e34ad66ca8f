// The parameter scan of the query's SQL text, against the rules written out
// as a small state machine, and the doubled colon as the way to send a colon.
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "platform/db/db.h"

namespace {

bool IsQuote(char c) { return c == '\'' || c == '"' || c == '`'; }
bool EndsMarker(char c) { return c == ' ' || c == ',' || c == ';' || c == ')' || c == '\r' || c == '\n'; }

// The three quote characters switch one state between them; outside quotes
// "::" is one colon, and ":" starts a marker that runs to the next blank,
// comma, semicolon, ")", CR or LF outside quotes and becomes "?". A name
// that starts with a quote character loses an apostrophe or double quote
// at either end.
ParamScan Expected(std::string_view sql)
{
    enum { Outside, Inside, Marker } state = Outside;
    bool markerInQuotes = false;
    ParamScan out;
    std::string name;
    auto endMarker = [&] {
        if (!name.empty() && IsQuote(name.front())) {
            if (name.front() != '`') name.erase(0, 1);
            if (!name.empty() && (name.back() == '\'' || name.back() == '"')) name.pop_back();
        }
        out.params.push_back(name);
        out.text += '?';
        name.clear();
    };
    for (std::size_t i = 0; i < sql.size(); ++i) {
        const char c = sql[i];
        switch (state) {
        case Outside:
            if (IsQuote(c)) state = Inside;
            if (c == ':' && i + 1 < sql.size() && sql[i + 1] == ':') {
                out.text += ':';
                ++i;
            } else if (c == ':') {
                state = Marker;
                markerInQuotes = false;
            } else {
                out.text += c;
            }
            break;
        case Inside:
            if (IsQuote(c)) state = Outside;
            out.text += c;
            break;
        case Marker:
            if (!markerInQuotes && EndsMarker(c)) {
                endMarker();
                state = Outside;
                out.text += c;
                break;
            }
            if (IsQuote(c)) markerInQuotes = !markerInQuotes;
            name += c;
            break;
        }
    }
    if (state == Marker) endMarker();
    // A marker that ends inside quotes leaves the rest of the text quoted;
    // the text ran to its end then, so nothing follows.
    return out;
}

// Every colon outside quotes doubled: the scan gives the text back as it
// was, with no parameters.
std::string ColonsDoubled(std::string_view sql)
{
    std::string out;
    bool inQuotes = false;
    for (char c : sql) {
        if (IsQuote(c)) inQuotes = !inQuotes;
        out += c;
        if (c == ':' && !inQuotes) out += ':';
    }
    return out;
}

std::string Joined(const ParamScan& s)
{
    std::string out = s.text + " |";
    for (const auto& p : s.params) out += " [" + p + "]";
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view sql(reinterpret_cast<const char*>(data), size);
    const ParamScan got = ScanParams(sql);
    const ParamScan want = Expected(sql);
    fuzz::Check(got.text == want.text && got.params == want.params, "scan differs from the rules",
                Joined(got) + " / expected " + Joined(want));

    const ParamScan escaped = ScanParams(ColonsDoubled(sql));
    fuzz::Check(escaped.text == sql && escaped.params.empty(), "doubled colons do not give the text back",
                Joined(escaped));

    // The query keeps what the scan gives and drops the earlier parameters.
    static TDBEngine engine;
    static TQuery query(engine, "qryVarSel");
    query.SetSQL(sql);
    fuzz::Check(query.Text() == got.text && query.Params() == got.params, "the query's text is not the scanned one");
    return 0;
}

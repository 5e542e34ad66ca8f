// What completion offers, for any text and cursor: the name being typed is
// the run of name characters before the cursor, what is offered is sorted,
// each name once, and taken from the catalogue only.
#include <QString>

#include "fuzz_support.h"
#include "query_window/sql_completion.h"

namespace {

const TSqlCatalog& Catalog()
{
    static const TSqlCatalog catalog = {
        {QStringLiteral("customers"), false, {QStringLiteral("id"), QStringLiteral("name")}},
        {QStringLiteral("orders"), false, {QStringLiteral("id"), QStringLiteral("total")}},
        {QStringLiteral("Order Notes"), true, {QStringLiteral("the note")}},
    };
    return catalog;
}

bool InCatalog(const QString& name)
{
    for (const TSqlCatalogTable& t : Catalog())
        if (t.name == name || t.columns.contains(name)) return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    // The first byte places the cursor; the rest is the text.
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data) + 1, static_cast<qsizetype>(size - 1));
    const int cursor = static_cast<int>(data[0] % (text.size() + 1));
    const TCompletionContext context = CompletionContext(text, cursor);
    const QStringList names = CompletionNames(context, Catalog());
    if (context.kind == TCompletionContext::Kind::Nothing) {
        fuzz::Check(names.isEmpty(), "names offered inside a string or a comment");
        return 0;
    }
    fuzz::Check(context.start >= 0 && context.start <= cursor, "the name starts after the cursor");
    fuzz::Check(context.prefix == text.mid(context.start, cursor - context.start), "the prefix is not the typed text");
    for (QChar c : context.prefix) fuzz::Check(IsSqlNameChar(c), "the prefix holds a character of no name");
    fuzz::Check(context.start == 0 || !IsSqlNameChar(text[context.start - 1]), "the name does not start at its start");
    for (qsizetype i = 0; i < names.size(); ++i) {
        fuzz::Check(InCatalog(names[i]), "a name that is not in the catalogue", names[i].toStdString());
        fuzz::Check(i == 0 || names[i - 1].compare(names[i], Qt::CaseInsensitive) <= 0, "the names are not sorted");
        fuzz::Check(!names.mid(0, i).contains(names[i]), "a name offered twice", names[i].toStdString());
    }
    // What goes in is the name itself, or the name in brackets.
    for (const QString& name : names) {
        const QString in = CompletionText(name);
        const bool bracketed = in.startsWith(u'[') && in.endsWith(u']') &&
                               in.mid(1, in.size() - 2).replace(QLatin1String("]]"), QLatin1String("]")) == name;
        fuzz::Check(in == name || bracketed, "a name goes in as another", in.toStdString());
    }
    return 0;
}

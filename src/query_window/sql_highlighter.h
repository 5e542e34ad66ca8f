#pragma once
// Colours of the SQL text: keywords, strings, comments, numbers, and the
// parameter markers exactly as the query will take them (the same rule, so
// a marker inside a comment shows as one, as it stops the statement).
#include <QSyntaxHighlighter>
#include <QTextCharFormat>

class TSqlHighlighter : public QSyntaxHighlighter {
    Q_OBJECT
public:
    enum class Kind { Keyword, String, Comment, Number, Parameter };
    explicit TSqlHighlighter(QTextDocument* document);
    static const QTextCharFormat& FormatOf(Kind kind);

protected:
    void highlightBlock(const QString& text) override;

private:
    // Comments of the block, as SQL reads them, outside the rule's quotes;
    // inComment: a /* */ comment goes on from the block before (and after).
    void MarkComments(const QString& text, const std::vector<std::pair<int, int>>& plain, bool& inComment);
    void MarkWords(const QString& text, int begin, int end);
};

#pragma once
// The parameter rule as pieces of a text, for the query (which sends '?'
// for each marker) and for the editor (which shows the markers the query
// will take): one rule for bytes and for the editor's UTF-16 text. Every
// character the rule looks at is ASCII.
#include <cstddef>
#include <string_view>

enum class ParamPiece {
    Plain,        // outside quotes
    Quoted,       // from a quote character to the next one (any of the three), both included
    DoubledColon, // "::", which goes as one colon
    Marker,       // a colon and the name behind it
};

// Where a scan of part of a text stops, so that the next part goes on from there.
enum class ParamScanState {
    Outside,
    InQuotes,
    InQuotedMarker, // in a marker whose name has opened a quote
};

template <class Char>
constexpr bool IsParamQuote(Char c)
{
    return c == Char('\'') || c == Char('"') || c == Char('`');
}

template <class Char>
constexpr bool EndsParamMarker(Char c)
{
    return c == Char(' ') || c == Char(',') || c == Char(';') || c == Char(')') || c == Char('\r') || c == Char('\n');
}

// Calls piece(kind, begin, end) for each piece of text in order, starting in
// state; returns the state at the end of text.
template <class Char, class Piece>
ParamScanState ScanParamPieces(std::basic_string_view<Char> text, ParamScanState state, Piece&& piece)
{
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const std::size_t begin = i;
        if (state == ParamScanState::InQuotes || (state == ParamScanState::Outside && IsParamQuote(text[i]))) {
            if (state == ParamScanState::Outside) ++i; // the opening quote
            while (i < n && !IsParamQuote(text[i])) ++i;
            if (i == n) {
                piece(ParamPiece::Quoted, begin, n);
                return ParamScanState::InQuotes;
            }
            piece(ParamPiece::Quoted, begin, ++i);
            state = ParamScanState::Outside;
            continue;
        }
        bool quoted = state == ParamScanState::InQuotedMarker;
        if (state == ParamScanState::Outside) {
            if (text[i] != Char(':')) {
                while (i < n && !IsParamQuote(text[i]) && text[i] != Char(':')) ++i;
                piece(ParamPiece::Plain, begin, i);
                continue;
            }
            if (i + 1 < n && text[i + 1] == Char(':')) {
                piece(ParamPiece::DoubledColon, begin, i += 2);
                continue;
            }
            ++i; // the colon
        }
        // A marker runs up to the next terminator that stands outside quotes.
        while (i < n && (quoted || !EndsParamMarker(text[i]))) {
            if (IsParamQuote(text[i])) quoted = !quoted;
            ++i;
        }
        piece(ParamPiece::Marker, begin, i);
        if (quoted) return ParamScanState::InQuotedMarker;
        state = ParamScanState::Outside;
    }
    return state;
}

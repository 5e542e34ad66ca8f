/*
 * Keeps a tab bar in step with the results of a query it observes. Changes run both ways: Follow
 * copies the query's count and shown result into the bar, while Choose and Step ask the query to
 * show another result. Failures in the query go to the application's handler.
 */
#include "query_window/result_tabs.h"

#include <QShortcut>
#include <QSignalBlocker>

#include "platform/default_handler.h"
#include "platform/exceptions.h"

TResultTabs::TResultTabs(QWidget* parent, TQuery& query) : QTabBar(parent)
{
    setObjectName(QStringLiteral("tabResults"));
    setDocumentMode(true);
    setExpanding(false);
    setDrawBase(false);
    setFocusPolicy(Qt::NoFocus); // not a stop of the window's focus order
    hide();
    // A first result not yet read to its end may have others behind it.
    auto* down = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_PageDown), parent);
    auto* up = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_PageUp), parent);
    connect(down, &QShortcut::activated, this, [this] { Step(true); });
    connect(up, &QShortcut::activated, this, [this] { Step(false); });
    connect(this, &QTabBar::currentChanged, this, &TResultTabs::Choose);
    query_.Set(&query);
}

TResultTabs::~TResultTabs() = default;

void TResultTabs::ObservedDestroyed()
{
    // The link goes first, so that Follow no longer asks the dying query for anything and takes
    // the tabs down.
    query_.Forget();
    Follow();
}

void TResultTabs::Follow()
{
    const int results = query_ ? query_->ResultCount() : 0;
    // Without this, adding, removing or selecting a tab would emit currentChanged and come back
    // through Choose into the query.
    const QSignalBlocker quiet(this); // the query's own change, not the user's choice
    while (count() > results || (results < 2 && count() > 0)) removeTab(count() - 1);
    if (results >= 2) {
        while (count() < results) addTab(QStringLiteral("Result %1").arg(count() + 1));
        setCurrentIndex(query_->ShownResult());
    }
    setVisible(results >= 2);
}

void TResultTabs::Step(bool next)
{
    if (!query_ || !query_->Active()) return;
    try {
        if (next)
            query_->ShowNextResult();
        else
            query_->ShowPriorResult();
    } catch (const Exception& e) {
        TApplication::HandleException(e);
    }
}

void TResultTabs::Choose(int index)
{
    if (!query_ || !query_->Active()) return;
    try {
        query_->ShowResult(index);
    } catch (const Exception& e) {
        TApplication::HandleException(e);
    }
    // The bar has already moved to the clicked tab; if the query could not follow, this sets it
    // back to the result really on show.
    Follow(); // also where it failed
}

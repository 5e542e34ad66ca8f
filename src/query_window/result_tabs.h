#pragma once
// A tab per result set of the batch, above the grid; shown only when the
// batch has more than one. Ctrl+PgDown and Ctrl+PgUp step through them
// wherever the focus is in the window; a step past the result on show reads
// its rows to their end first.
#include <QTabBar>

#include "platform/db/db_query.h"

class TResultTabs : public QTabBar, private TDataSetObserver {
    Q_OBJECT
public:
    // The two keys are the parent's, so that they work while the bar is hidden.
    TResultTabs(QWidget* parent, TQuery& query);
    ~TResultTabs() override;

private:
    void DataSetChanged() override { Follow(); }
    void RecordChanged() override {}
    void ObservedDestroyed() override;
    void Follow(); // the tabs of the query's results, the one on show current
    void Step(bool next);
    void Choose(int index);

    ObserverLink<TQuery, TDataSetObserver> query_{this};
};

#pragma once
// What a data set promises its watchers (the grid, the navigator, the
// status line): each is told when the set opens, closes or gains rows, and
// when its current record moves; one that goes away while others are told
// is skipped.
#include "platform/observers.h"

// Told about changes of a data set (through a TDataSource).
class TDataSetObserver {
public:
    virtual ~TDataSetObserver() = default;
    // Opened, closed, or rows appended to the cache.
    virtual void DataSetChanged() = 0;
    // The current record moved.
    virtual void RecordChanged() = 0;
    // What is observed is being destroyed: forget it.
    virtual void ObservedDestroyed() {}
};

// Who watches a data set, and what they are told: the query and the data
// source both tell it.
class TDataSetSubject {
public:
    void AddObserver(TDataSetObserver* o) { observers_.Add(o); }
    void RemoveObserver(TDataSetObserver* o) { observers_.Remove(o); }

protected:
    TDataSetSubject() = default;
    ~TDataSetSubject() = default;
    void NotifyChanged()
    {
        observers_.ForEach([](TDataSetObserver& o) { o.DataSetChanged(); });
    }
    void NotifyMoved()
    {
        observers_.ForEach([](TDataSetObserver& o) { o.RecordChanged(); });
    }
    void NotifyDestroyed()
    {
        observers_.ForEach([](TDataSetObserver& o) { o.ObservedDestroyed(); });
    }

private:
    ObserverList<TDataSetObserver> observers_;
};

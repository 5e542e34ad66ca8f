#pragma once
// Who is told about a subject's changes, and an observer's link to the one
// subject it watches. An observer may detach itself or another one (or be
// destroyed) while it is being told: one no longer registered when its turn
// comes is skipped.
#include <algorithm>
#include <vector>

template <class Observer>
class ObserverList {
public:
    ObserverList() = default;
    ObserverList(const ObserverList&) = delete;
    ObserverList& operator=(const ObserverList&) = delete;

    void Add(Observer* o)
    {
        if (!Has(o)) live_.push_back(o);
    }
    void Remove(Observer* o) { std::erase(live_, o); }
    bool Has(const Observer* o) const { return std::find(live_.begin(), live_.end(), o) != live_.end(); }

    // Calls f(observer) for each observer still registered when its turn comes.
    template <class F>
    void ForEach(F f)
    {
        if (live_.empty()) return; // the common case while detached: no copy
        const std::vector<Observer*> turns = live_;
        for (Observer* o : turns)
            if (Has(o)) f(*o);
    }

private:
    std::vector<Observer*> live_;
};

// Subject has AddObserver and RemoveObserver; the link detaches at its end.
template <class Subject, class Observer>
class ObserverLink {
public:
    explicit ObserverLink(Observer* self) : self_(self) {}
    ~ObserverLink()
    {
        if (subject_) subject_->RemoveObserver(self_);
    }
    ObserverLink(const ObserverLink&) = delete;
    ObserverLink& operator=(const ObserverLink&) = delete;

    Subject* get() const { return subject_; }
    explicit operator bool() const { return subject_ != nullptr; }
    Subject* operator->() const { return subject_; }

    // Watches s instead; false when it is watched already.
    bool Set(Subject* s)
    {
        if (s == subject_) return false;
        if (subject_) subject_->RemoveObserver(self_);
        subject_ = s;
        if (subject_) subject_->AddObserver(self_);
        return true;
    }
    // The subject is being destroyed: nothing to detach from.
    void Forget() { subject_ = nullptr; }

private:
    Observer* self_;
    Subject* subject_ = nullptr;
};

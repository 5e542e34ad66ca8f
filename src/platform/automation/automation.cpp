/*
 * Values travel as Variant, and every call made through one ends in the free Invoke, which asks
 * the object for the member's id by name and then invokes that id with flags and arguments.
 * CreateOleObject produces the first such object from a table of programmatic identifiers. The
 * session holds the worker thread and the servers' shared state, and is found through one
 * file-level pointer that its constructor sets and its destructor clears. The remaining helpers
 * are what servers use to match names, check arguments and raise the standard errors.
 */
#include "platform/automation/automation.h"

#include <pthread.h>

#include <algorithm>
#include <csignal>
#include <vector>

#include "platform/automation/dispatch.h"
#include "platform/exceptions.h"
#ifdef VELMORA_WITH_UNO
#include "platform/automation/calc_application.h"
#endif

Variant Variant::IntegerRef(std::int32_t& target)
{
    Variant v;
    v.v_ = &target;
    return v;
}

// The case numbers are positions in the type list of v_, so reordering or inserting an alternative
// there means changing this switch too. Positions 2 and 3, the plain and the by-reference integer,
// both report Integer.
Variant::Kind Variant::kind() const
{
    switch (v_.index()) {
    case 0: return Kind::Empty;
    case 1: return Kind::Boolean;
    case 2:
    case 3: return Kind::Integer;
    case 4: return Kind::String;
    default: return Kind::Object;
    }
}

std::int32_t Variant::AsInteger() const
{
    if (auto p = std::get_if<std::int32_t*>(&v_)) return **p;
    return std::get<std::int32_t>(v_);
}

const std::shared_ptr<AutomationObject>& Variant::AsObject() const
{
    // Two cases are refused: another kind of value, and an object variant whose pointer is null.
    // The latter still has kind Object, so checking kind() alone does not rule out the exception.
    auto p = std::get_if<std::shared_ptr<AutomationObject>>(&v_);
    if (!p || !*p) throw EOleError("Variant does not reference an automation object");
    return *p;
}

namespace {

bool SameNameIgnoringCase(std::string_view a, std::string_view b)
{
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// A put value becomes the last argument: Put("Cells", {1, 2}, v) arrives at the server as three
// arguments, 1, 2 and v.
Variant InvokeOn(const Variant& target, std::string_view name, unsigned flags, std::initializer_list<Variant> args,
                 const Variant* putValue = nullptr)
{
    const auto& object = target.AsObject();
    if (!putValue) return Invoke(*object, name, flags, std::span<const Variant>(args.begin(), args.size()));
    std::vector<Variant> all(args);
    all.push_back(*putValue);
    return Invoke(*object, name, flags, all);
}

} // namespace

Variant Variant::Call(std::string_view name, std::initializer_list<Variant> args) const
{
    return InvokeOn(*this, name, DispatchMethod, args);
}

Variant Variant::Get(std::string_view name, std::initializer_list<Variant> args) const
{
    return InvokeOn(*this, name, DispatchPropertyGet, args);
}

Variant Variant::CallGet(std::string_view name, std::initializer_list<Variant> args) const
{
    return InvokeOn(*this, name, DispatchMethod | DispatchPropertyGet, args);
}

void Variant::Put(std::string_view name, const Variant& value) const
{
    InvokeOn(*this, name, DispatchPropertyPut, {}, &value);
}

void Variant::Put(std::string_view name, std::initializer_list<Variant> args, const Variant& value) const
{
    InvokeOn(*this, name, DispatchPropertyPut, args, &value);
}

Variant Invoke(AutomationObject& object, std::string_view name, unsigned flags, std::span<const Variant> args)
{
    return object.Invoke(object.GetIDOfName(name), flags, args);
}

// ---- the session ----

std::shared_ptr<TWorker> NewAutomationWorker()
{
    auto worker = std::make_shared<TWorker>();
    // The signal mask belongs to the calling thread, so it has to be set from a job on the worker
    // itself.
    worker->Post([] {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    });
    return worker;
}

namespace {
AutomationSession* currentSession = nullptr;
}

AutomationSession::AutomationSession()
{
    // The first session stays current; one made while it lives does not replace it.
    if (!currentSession) currentSession = this;
}

AutomationSession::~AutomationSession()
{
    // Newest first, on the thread that made them.
    auto shared = std::make_shared<decltype(shared_)>(std::move(shared_));
    // Waited for, with the releases posted before: nothing of the office
    // may be left to the worker while the program ends.
    worker_
        ->Post([shared = std::move(shared)] {
            while (!shared->empty()) shared->pop_back();
        })
        ->WaitFor(std::chrono::minutes(2));
    // Cleared only after the wait, so releases running on the worker can still find the session.
    if (currentSession == this) currentSession = nullptr;
}

AutomationWorkScope::AutomationWorkScope(TWork& work)
{
    if (AutomationSession* session = AutomationSession::Current()) {
        // Remembering the previous slot lets scopes nest: the inner one puts the outer work back
        // when it ends.
        outer_ = session->WorkSlot();
        session->WorkSlot() = &work;
    }
}

AutomationWorkScope::~AutomationWorkScope()
{
    if (AutomationSession* session = AutomationSession::Current()) session->WorkSlot() = outer_;
}

void FinishServerWork(const Variant& object)
{
    if (object.kind() == Variant::Kind::Object) object.AsObject()->Finish();
}

AutomationSession* AutomationSession::Current() { return currentSession; }

std::shared_ptr<void>& AutomationSession::Shared(std::string_view key)
{
    for (auto& [k, v] : shared_) {
        if (k == key) return v;
    }
    // A new key may move the vector's elements, so a reference returned earlier must not be used
    // after another key is added.
    return shared_.emplace_back(std::string(key), nullptr).second;
}

// ---- registry ----

namespace {

struct ProgIdEntry {
    std::string_view progid;
    std::shared_ptr<AutomationObject> (*create)();
};

// The last entry keeps the array from being empty when no server is built in; its null create
// makes the lookup skip it.
constexpr ProgIdEntry kProgIds[] = {
#ifdef VELMORA_WITH_UNO
    {"Excel.Application", &CreateCalcApplication},
#endif
    {"", nullptr},
};

} // namespace

Variant CreateOleObject(std::string_view progid)
{
    for (const auto& entry : kProgIds) {
        if (entry.create && SameNameIgnoringCase(entry.progid, progid)) return Variant(entry.create());
    }
    ThrowInvalidClassString();
}

// ---- server building blocks ----

int TableDispatch::GetIDOfName(std::string_view name)
{
    for (const auto& m : members_) {
        if (SameNameIgnoringCase(m.name, name)) return m.id;
    }
    ThrowUnknownName();
}

void ThrowInvalidClassString() { throw EOleSysError("Invalid class string"); }
void ThrowServerExecutionFailed() { throw EOleSysError("Server execution failed"); }
void ThrowUnknownName() { throw EOleException("Unknown name."); }
void ThrowMemberNotFound() { throw EOleException("Member not found."); }
void ThrowBadParamCount() { throw EOleException("Invalid number of parameters."); }
void ThrowTypeMismatch() { throw EOleException("Type mismatch."); }
void ThrowBadIndex() { throw EOleException("Invalid index."); }

ESheetFull::ESheetFull(std::int32_t rows)
    : EOleException("EOleException", "The sheet is full: it has " + std::to_string(rows) + " rows"), rows_(rows)
{}

void ExpectArgCount(std::span<const Variant> args, std::size_t count)
{
    if (args.size() != count) ThrowBadParamCount();
}

// By-reference integers pass as well, read at this moment; booleans and numeric strings are not
// converted.
std::int32_t IntegerArg(const Variant& arg)
{
    if (arg.kind() != Variant::Kind::Integer) ThrowTypeMismatch();
    return arg.AsInteger();
}

// Any nonzero integer counts as true, so both 1 and -1 do; empty, string and object values are a
// type mismatch.
bool BooleanArg(const Variant& arg)
{
    switch (arg.kind()) {
    case Variant::Kind::Boolean: return arg.AsBoolean();
    case Variant::Kind::Integer: return arg.AsInteger() != 0;
    default: ThrowTypeMismatch();
    }
}

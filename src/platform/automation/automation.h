#pragma once
// Late-bound automation: variants, objects whose members are called by name,
// and creation from a programmatic identifier.
//
// The export drives a spreadsheet like this (every call looks its name up
// anew; failures are EOleSysError / EOleException):
//
//   Variant xl = CreateOleObject("Excel.Application");
//   xl.Put("Visible", true);
//   Variant wb = xl.CallGet("WorkBooks");
//   wb.Call("Add");
//   xl.Put("Cells", {1, i}, fieldName);               // header cell
//   Variant cell = xl.Get("Cells", {ByRef(row), i});  // data cell ...
//   cell.Put("value", text);                           // ... and its value
//   cell = Variant(); wb = Variant(); xl = Variant(); // release
//
// Releasing the last reference is what makes an object's server finish its
// work (the spreadsheet adapter sends buffered cells then); it never throws.
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/exceptions.h"
#include "platform/work.h"

class AutomationObject;

class Variant {
public:
    enum class Kind { Empty, Boolean, Integer, String, Object };

    Variant() = default;
    Variant(bool b) : v_(b) {}
    Variant(std::int32_t i) : v_(i) {}
    Variant(std::string s) : v_(std::move(s)) {}
    Variant(std::string_view s) : v_(std::string(s)) {}
    Variant(const char* s) : v_(std::string(s)) {}
    Variant(std::shared_ptr<AutomationObject> object) : v_(std::move(object)) {}

    // A 32-bit integer passed by reference: the variant reads the caller's
    // variable whenever it is read, so the variable must outlive the call.
    static Variant IntegerRef(std::int32_t& target);

    Kind kind() const;
    bool IsEmpty() const { return kind() == Kind::Empty; }
    bool IsByRef() const { return std::holds_alternative<std::int32_t*>(v_); }

    // Readers; each needs the matching kind.
    bool AsBoolean() const { return std::get<bool>(v_); }
    std::int32_t AsInteger() const;
    const std::string& AsString() const { return std::get<std::string>(v_); }
    const std::shared_ptr<AutomationObject>& AsObject() const;

    // Calls on the object this variant holds. Call is a method call, Get a
    // property get, CallGet both at once (how a late-bound member whose result
    // is used is invoked), Put a property put with the value last.
    Variant Call(std::string_view name, std::initializer_list<Variant> args = {}) const;
    Variant Get(std::string_view name, std::initializer_list<Variant> args = {}) const;
    Variant CallGet(std::string_view name, std::initializer_list<Variant> args = {}) const;
    void Put(std::string_view name, const Variant& value) const;
    void Put(std::string_view name, std::initializer_list<Variant> args, const Variant& value) const;

private:
    std::variant<std::monostate, bool, std::int32_t, std::int32_t*, std::string, std::shared_ptr<AutomationObject>> v_;
};

inline Variant ByRef(std::int32_t& target) { return Variant::IntegerRef(target); }

// How a member is invoked; method and property get may come together.
enum DispatchFlags : unsigned {
    DispatchMethod = 1,
    DispatchPropertyGet = 2,
    DispatchPropertyPut = 4,
};

// A server's object. Callers look a member's name up, then invoke it by id.
class AutomationObject {
public:
    virtual ~AutomationObject() = default;

    // The member's id; throws EOleException when there is no such member.
    // Names compare without regard to ASCII case.
    virtual int GetIDOfName(std::string_view name) = 0;

    // args in call order; for a property put the new value is the last one.
    // A refusal throws EOleException with the server's message.
    virtual Variant Invoke(int id, unsigned flags, std::span<const Variant> args) = 0;
    // See FinishServerWork.
    virtual void Finish() {}
};

// Looks name up on the object and invokes it: the one road every call takes.
Variant Invoke(AutomationObject& object, std::string_view name, unsigned flags, std::span<const Variant> args);

// The automation layer for the run of a program, made when the application
// object is initialised and gone at the end of the run. Servers keep here
// what their objects share for the run (the spreadsheet server: its office
// connection, so that a second workbook needs no new office); it goes,
// newest first, with the session. One session at a time.
// A thread for automation calls: SIGPIPE stays blocked on it, so that a
// write to a server that has gone fails instead of ending the program.
std::shared_ptr<TWorker> NewAutomationWorker();

// The session also has the thread that makes every call of its servers
// (the worker: the servers' state is made, used and destroyed there); the
// interface thread waits for each call through the dialogs seam.
class AutomationSession {
public:
    AutomationSession();
    ~AutomationSession(); // the shared state goes on the worker, then the worker ends
    AutomationSession(const AutomationSession&) = delete;
    AutomationSession& operator=(const AutomationSession&) = delete;

    // The session of the run; none before it is made or after it went.
    static AutomationSession* Current();
    // A server's shared state under key; empty until the server sets it.
    // On the worker only.
    std::shared_ptr<void>& Shared(std::string_view key);
    const std::shared_ptr<TWorker>& Worker() const { return worker_; }
    // The work that calls from the interface thread count towards (see
    // AutomationWorkScope); null: each call is work of its own.
    TWork*& WorkSlot() { return work_; }

private:
    std::shared_ptr<TWorker> worker_ = NewAutomationWorker();
    TWork* work_ = nullptr;
    std::vector<std::pair<std::string, std::shared_ptr<void>>> shared_;
};

// While it lives, the automation calls of the interface thread are part of
// work (a handler's, with its progress window and Cancel). Needs a session.
class AutomationWorkScope {
public:
    explicit AutomationWorkScope(TWork& work);
    ~AutomationWorkScope();
    AutomationWorkScope(const AutomationWorkScope&) = delete;
    AutomationWorkScope& operator=(const AutomationWorkScope&) = delete;

private:
    TWork* outer_ = nullptr;
};

// Waits until the server behind object has done everything asked of it so
// far (the spreadsheet: every cell put is in the sheet) and shows its result
// to the user (the sheet's window in front); throws the failure of any of
// it. Nothing for servers that keep nothing back.
void FinishServerWork(const Variant& object);

// A server's refusal of a cell below the last row of its sheet; the type
// name stays EOleException.
class ESheetFull : public EOleException {
public:
    explicit ESheetFull(std::int32_t rows);
    std::int32_t Rows() const noexcept { return rows_; }

private:
    std::int32_t rows_;
};

// A new instance of the server registered under progid. An unknown progid,
// or one whose server is not installed, fails with EOleSysError
// "Invalid class string".
Variant CreateOleObject(std::string_view progid);

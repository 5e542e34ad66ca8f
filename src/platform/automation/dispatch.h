#pragma once
// Building blocks for automation servers: a member table looked up by name
// and the refusals a server gives for calls it cannot take.
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/automation/automation.h"

struct DispatchMember {
    std::string_view name;
    int id;
};

// An object whose members come from a fixed table.
class TableDispatch : public AutomationObject {
public:
    explicit TableDispatch(std::span<const DispatchMember> members) : members_(members) {}
    int GetIDOfName(std::string_view name) override;

private:
    std::span<const DispatchMember> members_;
};

// Creation failures (EOleSysError): no such server, or it did not start.
[[noreturn]] void ThrowInvalidClassString();
[[noreturn]] void ThrowServerExecutionFailed();

// Refusals: each throws EOleException with the server's message.
[[noreturn]] void ThrowUnknownName();
[[noreturn]] void ThrowMemberNotFound(); // member exists, not for this kind of call
[[noreturn]] void ThrowBadParamCount();
[[noreturn]] void ThrowTypeMismatch();
[[noreturn]] void ThrowBadIndex();

// Argument checks that refuse with the messages above.
void ExpectArgCount(std::span<const Variant> args, std::size_t count);
std::int32_t IntegerArg(const Variant& arg); // integer, by value or by reference
bool BooleanArg(const Variant& arg);         // boolean or integer

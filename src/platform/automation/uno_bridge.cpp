/*
 * Creates a local UNO component context, teaches it the office's types, and uses a resolver made
 * from it to reach a running office by URL. The constructor must succeed before Resolve can work,
 * and the destructor takes the pieces down in reverse. The two string converters carry text
 * between the program's UTF-8 and UNO's strings.
 */
#include "platform/automation/uno_bridge.h"

#include <com/sun/star/bridge/UnoUrlResolver.hpp>
#include <com/sun/star/container/XSet.hpp>
#include <com/sun/star/lang/XComponent.hpp>
#include <cppuhelper/bootstrap.hxx>

#include "platform/automation/office_process.h"
#include "platform/automation/sigpipe_blocked.h"

#ifndef VELMORA_LO_PROGRAM_DIR
#define VELMORA_LO_PROGRAM_DIR "/usr/lib/libreoffice/program"
#endif

using css::uno::Any;
using css::uno::Reference;
using css::uno::UNO_QUERY_THROW;

rtl::OUString ToOUString(std::string_view utf8)
{
    return rtl::OUString(utf8.data(), static_cast<sal_Int32>(utf8.size()), RTL_TEXTENCODING_UTF8,
                         RTL_TEXTTOUNICODE_FLAGS_UNDEFINED_DEFAULT | RTL_TEXTTOUNICODE_FLAGS_MBUNDEFINED_DEFAULT |
                             RTL_TEXTTOUNICODE_FLAGS_INVALID_DEFAULT);
}

std::string ToUtf8(const rtl::OUString& s)
{
    rtl::OString o = rtl::OUStringToOString(s, RTL_TEXTENCODING_UTF8);
    // The length is passed along, so a NUL inside the text does not cut it short.
    return std::string(o.getStr(), static_cast<std::size_t>(o.getLength()));
}

UnoBridge::UnoBridge()
{
    // The runtime writes to the office's pipe without asking the system to
    // spare it SIGPIPE: its reader and writer threads start in here.
    SigPipeBlocked guard;
    local_ = cppu::defaultBootstrap_InitialComponentContext();
    // Without the office's types the bridge cannot read the office's answers.
    Reference<css::container::XSet> types(
        local_->getValueByName("/singletons/com.sun.star.reflection.theTypeDescriptionManager"), UNO_QUERY_THROW);
    types->insert(Any(ToOUString(FileUrl(VELMORA_LO_PROGRAM_DIR "/types/offapi.rdb"))));
    resolver_ = css::bridge::UnoUrlResolver::create(local_);
}

UnoBridge::~UnoBridge()
{
    // The resolver was made from local_, so our reference to it goes before that context is
    // disposed.
    resolver_.clear();
    try {
        // Both the query and dispose() can throw, and an exception leaving a destructor would end
        // the program.
        Reference<css::lang::XComponent>(local_, UNO_QUERY_THROW)->dispose();
    } catch (const css::uno::Exception&) {}
}

Reference<css::uno::XComponentContext> UnoBridge::Resolve(const std::string& url)
{
    SigPipeBlocked guard;
    // A null answer, or one without this interface, throws here, so callers never receive an empty
    // reference.
    return Reference<css::uno::XComponentContext>(resolver_->resolve(ToOUString(url)), UNO_QUERY_THROW);
}

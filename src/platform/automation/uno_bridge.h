#pragma once
// Our end of a UNO connection to an office. Needs the generated UNO headers
// (link velmora_uno).
#include <string>
#include <string_view>

#include <com/sun/star/bridge/XUnoUrlResolver.hpp>
#include <com/sun/star/uno/XComponentContext.hpp>
#include <rtl/ustring.hxx>

class UnoBridge {
public:
    // A local component context that knows the office's types as well as the
    // runtime's; throws css::uno::Exception or cppu::BootstrapException.
    UnoBridge();
    UnoBridge(const UnoBridge&) = delete;
    UnoBridge& operator=(const UnoBridge&) = delete;
    // Closes our end; the office goes on.
    ~UnoBridge();

    // The office's component context behind a "uno:..." URL; throws
    // css::connection::NoConnectException while nobody listens there.
    css::uno::Reference<css::uno::XComponentContext> Resolve(const std::string& url);

private:
    css::uno::Reference<css::uno::XComponentContext> local_;
    css::uno::Reference<css::bridge::XUnoUrlResolver> resolver_;
};

// Program text (UTF-8; other bytes become U+FFFD) to UNO strings and back.
rtl::OUString ToOUString(std::string_view utf8);
std::string ToUtf8(const rtl::OUString& s);

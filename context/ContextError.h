// The one kind of failure of the context reader: a description for the user.
#pragma once

#include <stdexcept>
#include <string>

namespace brisvale::context {

class ContextError : public std::runtime_error {
public:
    // A failure of the reader itself, described in the generic form that names
    // the message and the code 1, as the host shows it.
    static ContextError own(const std::string& message) {
        return ContextError("The operation couldn\u2019t be completed. (" + message + " error 1.)");
    }
    // A failure of a service (text recognition, JSON writing), described by the
    // service's own words.
    static ContextError service(const std::string& description) { return ContextError(description); }

    const std::string& description() const { return description_; }

private:
    explicit ContextError(std::string description) : std::runtime_error(description), description_(std::move(description)) {}
    std::string description_;
};

namespace messages {
inline constexpr const char* chooseFile = "Choose a context file";
inline constexpr const char* invalidPdf = "PDF is invalid, empty, or password protected";
inline constexpr const char* tooManyPages = "Please split PDFs longer than 80 pages before importing";
inline constexpr const char* invalidImage = "Image is invalid or unsupported";
inline constexpr const char* emptyImage = "Empty image";
inline constexpr const char* cannotRenderImage = "Cannot render image";
inline constexpr const char* cannotRenderPage = "Cannot render PDF page";
inline constexpr const char* cannotRenderPdf = "Cannot render PDF";
inline constexpr const char* cannotEncodePreview = "Cannot encode preview";
}  // namespace messages

}  // namespace brisvale::context

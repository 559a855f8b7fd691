/*
 * Builds the two texts that the command prints for a person, each as one string ready to be
 * written as it stands. The literals are joined at compile time, so each line needs its own line
 * feed. Figures such as 80 pages and 8 previews are plain words here, tied to no constant, and
 * have to be changed by hand when the behaviour changes.
 */
#include "Usage.h"

namespace brisvale::context {

std::string helpText() {
    return "Usage: brisvale-context FILE\n"
           "       brisvale-context --help | --version\n"
           "\n"
           "Reads one PDF or image (PNG, JPEG, GIF, WebP, TIFF, HEIF, BMP) into text and\n"
           "JPEG previews. Its first bytes tell which it is; only when they are neither\n"
           "does a name ending in .pdf (any case) make it a PDF. A PDF gives its text\n"
           "layer, else text recognition, for at most 80 pages, with previews of the\n"
           "first 8; an image gives text recognition and one preview.\n"
           "\n"
           "Options:\n"
           "  --help     print this help, exit\n"
           "  --version  print the version, exit\n"
           "\n"
           "Standard output, on success: one JSON object and no line feed,\n"
           "  {\"text\":\"...\",\"images\":[\"data:image/jpeg;base64,...\"],\"notice\":\"...\"}\n"
           "Standard error, on failure: one line, \"Could not read context: \" and the reason.\n"
           "\n"
           "Exit status:\n"
           "  0  the result was written\n"
           "  1  the file could not be read (the failure line says why), or standard\n"
           "     output was closed\n"
           "\n"
           "Environment:\n"
           "  TESSDATA_PREFIX  where Tesseract finds its language data (default: Debian's)\n"
           "\n"
           "See brisvale-context(1).\n";
}

// BRISVALE_VERSION has to be a macro that expands to a string literal: it is joined with its
// neighbours by the compiler, and a variable there would not build.
std::string versionText() { return "brisvale-context " BRISVALE_VERSION "\n"; }

}  // namespace brisvale::context

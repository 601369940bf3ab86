#pragma once

#include "core/bytes.hpp"

#include <QString>

#include <string>

namespace quorvel {

// The name of a document as a file: the cleaned display name without any folder part, keeping
// its extension only when it is one a preview may use (otherwise ".bin"). What the copy opened
// for viewing is finally called is plan_preview's decision.
QString preview_file_name(const std::string& display_name);

// What "Visualizar documento" may do with a document.
struct PreviewPlan {
    bool viewable = false;  // false: nothing is ever handed to the desktop
    QString file_name;      // the copy's name; its extension picks the desktop's viewer
    QString detected_type;  // what the content sniffs as, whatever the name says
};

// Decides from the content, not from the name a page sent, whether a copy of the document may be
// opened by the desktop and under which extension. The desktop sniffs what it opens too, so a
// name's extension counts only when the content is one of the types a fixed table accepts for
// it; scripts, executables, HTML, XHTML and SVG are never viewable under any name.
PreviewPlan plan_preview(const std::string& display_name, ByteView content);

}  // namespace quorvel

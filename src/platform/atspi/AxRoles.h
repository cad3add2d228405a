#pragma once

// Kinds of accessibility roles (AtspiRole values) that the readers and the
// capture rules treat alike.
#include <atspi/atspi-constants.h>

namespace AxRoles {

// A password field: nothing of its content is ever read.
inline bool isPassword(int role)
{
    return role == ATSPI_ROLE_PASSWORD_TEXT;
}

// Editable text: a multi-line one is read only as far as it is visible.
inline bool isEditable(int role)
{
    switch (role) {
    case ATSPI_ROLE_TEXT:
    case ATSPI_ROLE_ENTRY:
    case ATSPI_ROLE_SPIN_BUTTON:
    case ATSPI_ROLE_DOCUMENT_TEXT:
    case ATSPI_ROLE_TERMINAL:
    case ATSPI_ROLE_EDITBAR:
        return true;
    default:
        return false;
    }
}

// A browser's page.
inline bool isWebDocument(int role)
{
    return role == ATSPI_ROLE_DOCUMENT_WEB || role == ATSPI_ROLE_DOCUMENT_FRAME;
}

inline bool isTable(int role)
{
    return role == ATSPI_ROLE_TABLE || role == ATSPI_ROLE_TREE_TABLE;
}

} // namespace AxRoles

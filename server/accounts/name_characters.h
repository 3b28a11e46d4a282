#pragma once
#include <QString>

// Names people read on screen (accounts, groups, shares) must show every character they hold:
// a control character, a zero-width or format character (a direction override, a joiner, the
// byte-order mark), a line separator or a filler that draws nothing would let "ad\u200Bmin"
// pass for "admin". New names are refused with one; stored ones keep loading as they are.
bool hasHiddenCharacter(const QString& name);

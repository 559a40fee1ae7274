#pragma once
// The program's own icons, drawn at run time: the application (137), record button at rest (139)
// and while recording (140), the player's play (142) and stop (143).
#include <QIcon>

namespace telq::icons {

QIcon application();  // 137
QIcon recordIdle();   // 139
QIcon recordActive(); // 140
QIcon play();         // 142
QIcon stop();         // 143

} // namespace telq::icons

#pragma once

class QWidget;

namespace korvane {

// Puts `widget` right under `table` in the box layout that holds the table
// (laid out by layOutScreen), so a screen can add a line there in one call.
// Returns false, placing nothing, when the table is in no box layout.
bool placeUnderTable(QWidget *table, QWidget *widget);

} // namespace korvane

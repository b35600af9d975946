#include "tracker/tracker.h"

Tracker::Tracker() {}
Tracker::~Tracker() {}
HttpResponse Tracker::handleRequest(const HttpRequest&) { return {}; }
void Tracker::periodicUpdate() {}
unsigned Tracker::nextDueTime() const { return 0; }

// The integration tests' line to the service simulator, built into this
// executable too.
#include "../integration/sim_session.cpp"

#include "core/calculator_state.hpp"

#include <pthread.h>

#include <new>
#include <unordered_set>

namespace korvex {

namespace {

// Every live calculator, so that a forked child can free the locks its parent's other threads held: those
// threads do not exist in the child, and a calculator copied while one of them was computing would
// otherwise stay locked forever. The registry's own mutex is held across fork() so that the child never
// inherits it mid-update.
struct Registry {
    std::mutex mutex;
    std::unordered_set<CalculatorState*> states;
};

Registry& registry() {
    static Registry* instance = new Registry();  // never destroyed: calculators may outlive static teardown
    return *instance;
}

void lock_registry_before_fork() { registry().mutex.lock(); }
void unlock_registry_in_parent() { registry().mutex.unlock(); }

struct ForkHandlers {
    ForkHandlers() {
        registry();
        pthread_atfork(lock_registry_before_fork, unlock_registry_in_parent, reinitialise_calculator_locks_after_fork);
    }
} install_fork_handlers;

}  // namespace

// Runs in the child with only the forking thread alive, and the forking thread never forks from inside a
// computation, so no lock copied into the child has an owner there.
void reinitialise_calculator_locks_after_fork() {
    Registry& r = registry();
    for (CalculatorState* state : r.states) new (&state->mutex_) std::mutex();
    new (&r.mutex) std::mutex();
}

CalculatorState::CalculatorState(const char* closed_message) : closed_message_(closed_message) {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    r.states.insert(this);
}

CalculatorState::~CalculatorState() {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    r.states.erase(this);
}

}  // namespace korvex

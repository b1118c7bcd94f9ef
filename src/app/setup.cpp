#include "app/setup.hpp"

namespace tavik::app {

Status setup_app(App&) { return {}; }

}  // namespace tavik::app

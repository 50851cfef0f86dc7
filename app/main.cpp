#include <utility>

#include "app/drover_app.h"

int main(int argc, char** argv) {
  drover::AppOptions options;
  options.handleSignals = true;
  drover::CDroverApp app(drover::DefaultAppSeams(), std::move(options));
  return app.Run(argc, argv);
}

// placeholder
#include "plot.h"
namespace qapp { std::string make_svg(const PlotInput &) { return "<svg xmlns=\"http://www.w3.org/2000/svg\"/>\n"; } }

// The shared engine library is assembled from the static libraries of every folder;
// this file only gives the target a source of its own.

// The shared platform library is made of its areas' archives; this file only gives the
// target a source of its own.

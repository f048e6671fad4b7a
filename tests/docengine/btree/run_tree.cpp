/*
 * Holds the explicit tree instantiations for the diffing and the recomputing traits.
 */
#include "docengine/btree/run_tree.h"

template class velkor::docengine::BTree<velkor::docengine::btree_test::RunTraits>;
template class velkor::docengine::BTree<velkor::docengine::btree_test::RecomputeRunTraits>;

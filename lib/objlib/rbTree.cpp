/* The red-black tree: links are offsets from the pool's base, the sentinel nil is black. */
#include "objlib/rbTree.h"

#include <cstdint>

#include "win32/winCrtPoison.h"

namespace {

constexpr uint8_t kBlack = 0;
constexpr uint8_t kRed = 1;

// A link turns into a pointer by adding the pool's base. An absent child or parent is the offset
// of nil, so callers compare with Nil(tree) and not with nullptr.
RbNode *At(const RbTree *tree, RbLink link) {
  return reinterpret_cast<RbNode *>(tree->pool.base + link);
}

RbLink LinkOf(const RbTree *tree, const RbNode *node) {
  return reinterpret_cast<uintptr_t>(node) - tree->pool.base;
}

RbNode *Nil(const RbTree *tree) {
  return At(tree, tree->root->nil);
}
RbNode *Root(const RbTree *tree) {
  return At(tree, tree->root->root);
}
RbNode *Parent(const RbTree *tree, const RbNode *node) {
  return At(tree, node->parent);
}
RbNode *Left(const RbTree *tree, const RbNode *node) {
  return At(tree, node->left);
}
RbNode *Right(const RbTree *tree, const RbNode *node) {
  return At(tree, node->right);
}

/* The signed 32-bit difference decides the order. */
bool SortsBefore(uint32_t a, uint32_t b) {
  // The subtraction wraps, so order survives a key counter passing 0: for a = 0xffffffff and b = 1
  // the difference is 0xfffffffe, that is -2, and a sorts first. This is a consistent order only
  // while the keys in the tree lie less than 0x80000000 apart.
  return static_cast<int32_t>(a - b) < 0;
}

bool InitRoot(RbTree *tree) {
  tree->root = static_cast<RbRoot *>(tree->pool.calloc(&tree->pool, 1, sizeof(RbRoot)));
  if (tree->root == nullptr) {
    return false;
  }
  RbNode *nil = static_cast<RbNode *>(tree->pool.calloc(&tree->pool, 1, sizeof(RbNode)));
  if (nil == nullptr) {
    tree->pool.free(&tree->pool, tree->root);
    tree->root = nullptr;
    return false;
  }
  tree->root->nilOwned = 1;
  tree->root->nil = LinkOf(tree, nil);
  tree->root->root = tree->root->nil;
  tree->root->count = 0;
  // Nil links to itself, so a step down from it stays on nil, and an empty tree is simply one
  // whose root is nil.
  nil->parent = nil->left = nil->right = tree->root->nil;
  nil->color = kBlack;
  nil->payload = nullptr;
  nil->owned = 1;
  return true;
}

/* Puts `replacement` where `node` hangs under its parent (or at the root). */
void ReplaceChild(RbTree *tree, RbNode *node, RbNode *replacement) {
  // Only the downward link changes here; the caller sets the replacement's parent. The node's own
  // parent link must still be the old one when this runs.
  RbNode *parent = Parent(tree, node);
  if (parent == Nil(tree)) {
    tree->root->root = LinkOf(tree, replacement);
  } else if (Left(tree, parent) == node) {
    parent->left = LinkOf(tree, replacement);
  } else {
    parent->right = LinkOf(tree, replacement);
  }
}

// Lifts x's right child y into x's place and hangs x on its left; y's former left subtree, whose
// keys lie between the two, becomes x's right. The right child must not be nil. x's parent is
// overwritten last because ReplaceChild still reads it.
void RotateLeft(RbTree *tree, RbNode *x) {
  RbNode *y = Right(tree, x);
  x->right = y->left;
  if (Left(tree, y) != Nil(tree)) {
    Left(tree, y)->parent = LinkOf(tree, x);
  }
  y->parent = x->parent;
  ReplaceChild(tree, x, y);
  y->left = LinkOf(tree, x);
  x->parent = LinkOf(tree, y);
}

void RotateRight(RbTree *tree, RbNode *x) {
  RbNode *y = Left(tree, x);
  x->left = y->right;
  if (Right(tree, y) != Nil(tree)) {
    Right(tree, y)->parent = LinkOf(tree, x);
  }
  y->parent = x->parent;
  ReplaceChild(tree, x, y);
  y->right = LinkOf(tree, x);
  x->parent = LinkOf(tree, y);
}

// On entry z is red and the one possible fault is a red parent. A red parent is never the root, so
// the grandparent is a real node. With a red uncle the colours are flipped and the search moves up
// two levels; with a black one, one or two rotations end it.
void InsertFixup(RbTree *tree, RbNode *z) {
  while (Parent(tree, z)->color == kRed) {
    RbNode *parent = Parent(tree, z);
    RbNode *grand = Parent(tree, parent);
    bool parentIsLeft = parent == Left(tree, grand);
    RbNode *uncle = parentIsLeft ? Right(tree, grand) : Left(tree, grand);
    if (uncle->color == kRed) {
      parent->color = kBlack;
      uncle->color = kBlack;
      grand->color = kRed;
      z = grand;
      continue;
    }
    if (parentIsLeft) {
      // An inner grandchild is first turned into an outer one. Inserting 1, 3, 2 makes 2 the left
      // child of 3; the mirrored branch rotates at 3 to get the chain 1, 2, 3, then rotates at 1,
      // leaving 2 on top.
      if (z == Right(tree, parent)) {
        z = parent;
        RotateLeft(tree, z);
      }
      Parent(tree, z)->color = kBlack;
      grand->color = kRed;
      RotateRight(tree, grand);
    } else {
      if (z == Left(tree, parent)) {
        z = parent;
        RotateRight(tree, z);
      }
      Parent(tree, z)->color = kBlack;
      grand->color = kRed;
      RotateLeft(tree, grand);
    }
  }
  // The flip may have reddened the root, and a first node arrives red.
  Root(tree)->color = kBlack;
}

// Paths through x are one black node short. x may be nil, in which case its parent link, set by
// RbTree_Remove, is what leads into the tree.
void DeleteFixup(RbTree *tree, RbNode *x) {
  while (x != Root(tree) && x->color == kBlack) {
    RbNode *parent = Parent(tree, x);
    if (x == Left(tree, parent)) {
      RbNode *w = Right(tree, parent);
      // A red sibling is rotated above the parent, so that the new sibling is black and the cases
      // below apply.
      if (w->color == kRed) {
        w->color = kBlack;
        parent->color = kRed;
        RotateLeft(tree, parent);
        w = Right(tree, parent);
      }
      // Reddening the sibling makes both sides equally short, so the shortage moves up to the
      // parent.
      if (Left(tree, w)->color == kBlack && Right(tree, w)->color == kBlack) {
        w->color = kRed;
        x = parent;
        continue;
      }
      // The far child has to be red for the last rotation, so a red near child is rotated into
      // position first.
      if (Right(tree, w)->color == kBlack) {
        Left(tree, w)->color = kBlack;
        w->color = kRed;
        RotateRight(tree, w);
        w = Right(tree, parent);
      }
      w->color = parent->color;
      parent->color = kBlack;
      Right(tree, w)->color = kBlack;
      RotateLeft(tree, parent);
    } else {
      RbNode *w = Left(tree, parent);
      if (w->color == kRed) {
        w->color = kBlack;
        parent->color = kRed;
        RotateRight(tree, parent);
        w = Left(tree, parent);
      }
      if (Right(tree, w)->color == kBlack && Left(tree, w)->color == kBlack) {
        w->color = kRed;
        x = parent;
        continue;
      }
      if (Left(tree, w)->color == kBlack) {
        Right(tree, w)->color = kBlack;
        w->color = kRed;
        RotateLeft(tree, w);
        w = Left(tree, parent);
      }
      w->color = parent->color;
      parent->color = kBlack;
      Left(tree, w)->color = kBlack;
      RotateRight(tree, parent);
    }
    // The rotation has made up the missing black; moving x to the root ends the loop.
    x = Root(tree);
  }
  // A red x reached on the way up absorbs the shortage by turning black.
  x->color = kBlack;
}

RbNode *Minimum(const RbTree *tree, RbNode *node) {
  while (Left(tree, node) != Nil(tree)) {
    node = Left(tree, node);
  }
  return node;
}

/* The successor, or nil after the last node. */
RbNode *Successor(const RbTree *tree, const RbNode *node) {
  if (Right(tree, node) != Nil(tree)) {
    return Minimum(tree, Right(tree, node));
  }
  // Without a right subtree, the successor is the first ancestor reached from its left side.
  RbNode *parent = Parent(tree, node);
  while (parent != Nil(tree) && node == Right(tree, parent)) {
    node = parent;
    parent = Parent(tree, parent);
  }
  return parent;
}

}  // namespace

RbTree *RbTree_Create() {
  MemPool pool;
  MemPool_InitStdHeap(&pool);
  RbTree *tree = static_cast<RbTree *>(pool.calloc(&pool, 1, sizeof(RbTree)));
  if (tree == nullptr) {
    return nullptr;
  }
  tree->pool = pool;
  tree->selfAllocated = true;
  if (!InitRoot(tree)) {
    pool.free(&pool, tree);
    return nullptr;
  }
  return tree;
}

RbNode *RbTree_Insert(RbTree *tree, uint32_t key, void *payload) {
  return RbTree_InsertNode(tree, nullptr, key, payload);
}

// A node passed in stays the caller's: nothing is allocated, removal does not free it, and it must
// stay in place while linked. Its fields are all set here, so it need not be zeroed. NULL is
// returned only when a node has to be allocated and that fails.
RbNode *RbTree_InsertNode(RbTree *tree, RbNode *node, uint32_t key, void *payload) {
  bool owned = node == nullptr;
  if (owned) {
    node = static_cast<RbNode *>(tree->pool.calloc(&tree->pool, 1, sizeof(RbNode)));
    if (node == nullptr) {
      return nullptr;
    }
  }
  RbLink nil = tree->root->nil;
  node->key = key;
  node->payload = payload;
  node->color = kRed;
  node->owned = owned ? 1 : 0;
  node->parent = node->left = node->right = nil;

  RbNode *parent = Nil(tree);
  RbNode *walk = Root(tree);
  while (walk != Nil(tree)) {
    parent = walk;
    // Equal keys are accepted and go to the right, after those already present.
    walk = SortsBefore(key, walk->key) ? Left(tree, walk) : Right(tree, walk);
  }
  node->parent = LinkOf(tree, parent);
  if (parent == Nil(tree)) {
    tree->root->root = LinkOf(tree, node);
  } else if (SortsBefore(key, parent->key)) {
    parent->left = LinkOf(tree, node);
  } else {
    parent->right = LinkOf(tree, node);
  }
  InsertFixup(tree, node);
  tree->root->count++;
  return node;
}

RbNode *RbTree_Find(const RbTree *tree, uint32_t key) {
  RbNode *walk = Root(tree);
  while (walk != Nil(tree) && walk->key != key) {
    walk = SortsBefore(key, walk->key) ? Left(tree, walk) : Right(tree, walk);
  }
  // The end is recognised by node, not key, since nil's zeroed key equals a search for 0.
  return walk == Nil(tree) ? nullptr : walk;
}

RbNode *RbTree_First(const RbTree *tree) {
  if (Root(tree) == Nil(tree)) {
    return nullptr;
  }
  return Minimum(tree, Root(tree));
}

RbNode *RbTree_Next(const RbTree *tree, const RbNode *node) {
  RbNode *next = Successor(tree, node);
  return next == Nil(tree) ? nullptr : next;
}

void RbTree_Remove(RbTree *tree, RbNode *z) {
  // The callback runs while z is still linked, and z is read afterwards, so it must not free the
  // node's memory. The per-node callback takes precedence over the per-tree one.
  if (tree->nodePayloadFn != nullptr) {
    tree->nodePayloadFn(z->payload, z);
  } else if (tree->treePayloadFn != nullptr) {
    tree->treePayloadFn(tree, z->payload);
  }
  RbNode *nil = Nil(tree);
  // y is the node unlinked first and has at most one child: z itself, or its successor when z has
  // two children.
  RbNode *y = (Left(tree, z) == nil || Right(tree, z) == nil) ? z : Successor(tree, z);
  RbNode *x = Left(tree, y) != nil ? Left(tree, y) : Right(tree, y);
  x->parent = y->parent;
  ReplaceChild(tree, y, x);
  if (y->color == kBlack) {
    DeleteFixup(tree, x);
  }
  // The successor is relinked into z's place, with z's colour, instead of having its key and
  // payload copied. Pointers to other nodes thus stay valid, which nodes embedded in records
  // depend on.
  if (y != z) {
    y->parent = z->parent;
    y->left = z->left;
    y->right = z->right;
    y->color = z->color;
    ReplaceChild(tree, z, y);
    Left(tree, y)->parent = LinkOf(tree, y);
    Right(tree, y)->parent = LinkOf(tree, y);
  }
  /* Removal may have pointed the sentinel's parent anywhere; it is never read as a real link. */
  nil->parent = nil->left = nil->right = tree->root->nil;
  if (z->owned) {
    tree->pool.free(&tree->pool, z);
  }
  tree->root->count--;
}

void RbTree_RemoveRange(RbTree *tree, RbNode *first, RbNode *stop) {
  while (first != nullptr && first != stop) {
    // The next node is fetched first because removal may free the current one. Removal stops
    // before `stop`; NULL means through the last node.
    RbNode *next = RbTree_Next(tree, first);
    RbTree_Remove(tree, first);
    first = next;
  }
}

void RbTree_Destroy(RbTree *tree) {
  RbTree_RemoveRange(tree, RbTree_First(tree), nullptr);
  if (tree->root->nilOwned) {
    tree->pool.free(&tree->pool, Nil(tree));
  }
  tree->pool.free(&tree->pool, tree->root);
  if (tree->selfAllocated) {
    // The pool is copied out because it lies inside the block being freed.
    MemPool pool = tree->pool;
    pool.free(&pool, tree);
  }
}

#include "objlib/rbTree.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

/* Black height of the subtree, or -1 when a red node has a red child or the heights differ. */
int BlackHeight(const RbTree *tree, RbLink link) {
  const RbNode *node = reinterpret_cast<const RbNode *>(tree->pool.base + link);
  if (link == tree->root->nil) {
    return 1;
  }
  const RbNode *left = reinterpret_cast<const RbNode *>(tree->pool.base + node->left);
  const RbNode *right = reinterpret_cast<const RbNode *>(tree->pool.base + node->right);
  if (node->color == 1 && (left->color == 1 || right->color == 1)) {
    return -1;
  }
  int lh = BlackHeight(tree, node->left);
  int rh = BlackHeight(tree, node->right);
  if (lh < 0 || rh < 0 || lh != rh) {
    return -1;
  }
  return lh + (node->color == 0 ? 1 : 0);
}

std::vector<uint32_t> Keys(const RbTree *tree) {
  std::vector<uint32_t> keys;
  for (RbNode *node = RbTree_First(tree); node != nullptr; node = RbTree_Next(tree, node)) {
    keys.push_back(node->key);
  }
  return keys;
}

TEST(RbTreeTest, EmptyTreeHasNoFirstAndTheLastNodeNoNext) {
  RbTree *tree = RbTree_Create();
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(RbTree_First(tree), nullptr);
  RbNode *only = RbTree_Insert(tree, 7, nullptr);
  EXPECT_EQ(RbTree_First(tree), only);
  EXPECT_EQ(RbTree_Next(tree, only), nullptr);
  RbTree_Destroy(tree);
}

TEST(RbTreeTest, RemovingOddKeysKeepsOrderAndTheRedBlackProperties) {
  RbTree *tree = RbTree_Create();
  std::vector<RbNode *> nodes(1001);
  for (uint32_t key = 1; key <= 1000; key++) {
    nodes[key] = RbTree_Insert(tree, key, nullptr);
    ASSERT_GT(BlackHeight(tree, tree->root->root), 0);
  }
  for (uint32_t key = 1; key <= 1000; key += 2) {
    RbTree_Remove(tree, nodes[key]);
    ASSERT_GT(BlackHeight(tree, tree->root->root), 0);
  }
  EXPECT_EQ(tree->root->count, 500u);
  std::vector<uint32_t> expected;
  for (uint32_t key = 2; key <= 1000; key += 2) {
    expected.push_back(key);
  }
  EXPECT_EQ(Keys(tree), expected);
  EXPECT_EQ(RbTree_Find(tree, 501), nullptr);
  EXPECT_EQ(RbTree_Find(tree, 500), nodes[500]);
  RbTree_Destroy(tree);
}

TEST(RbTreeTest, OrderIsTheSignedDifferenceOfTheKeys) {
  struct Case {
    std::vector<uint32_t> inserted;
    std::vector<uint32_t> ordered;
  };
  const Case kCases[] = {
      {{16, 4294967280u}, {4294967280u, 16}},
      {{3, 1, 2}, {1, 2, 3}},
      {{0x7ffffffe, 0x80000001, 0x7fffffff}, {0x7ffffffe, 0x7fffffff, 0x80000001}},
  };
  for (const Case &c : kCases) {
    RbTree *tree = RbTree_Create();
    for (uint32_t key : c.inserted) {
      RbTree_Insert(tree, key, nullptr);
    }
    EXPECT_EQ(Keys(tree), c.ordered);
    for (uint32_t key : c.inserted) {
      EXPECT_NE(RbTree_Find(tree, key), nullptr);
    }
    RbTree_Destroy(tree);
  }
}

TEST(RbTreeTest, CallersNodesAreNotFreedAndRangesStopBeforeTheStopNode) {
  RbTree *tree = RbTree_Create();
  RbNode mine[5];
  for (uint32_t i = 0; i < 5; i++) {
    EXPECT_EQ(RbTree_InsertNode(tree, &mine[i], i * 10, nullptr), &mine[i]);
    EXPECT_EQ(mine[i].owned, 0);
  }
  RbTree_RemoveRange(tree, &mine[1], &mine[3]);
  EXPECT_EQ(Keys(tree), (std::vector<uint32_t>{0, 30, 40}));
  RbTree_RemoveRange(tree, &mine[3], nullptr);
  EXPECT_EQ(Keys(tree), (std::vector<uint32_t>{0}));
  RbTree_Destroy(tree);
}

int payloadCalls;
void CountPayload(void *, RbNode *) {
  payloadCalls++;
}
void CountTreePayload(RbTree *, void *) {
  payloadCalls += 100;
}

TEST(RbTreeTest, DestroyCallsThePayloadCallbackOncePerNode) {
  struct Case {
    RbNodePayloadFn nodeFn;
    RbTreePayloadFn treeFn;
    int calls;
  };
  const Case kCases[] = {
      {CountPayload, nullptr, 3},
      {nullptr, CountTreePayload, 300},
      {CountPayload, CountTreePayload, 3},
  };
  for (const Case &c : kCases) {
    payloadCalls = 0;
    RbTree *tree = RbTree_Create();
    tree->nodePayloadFn = c.nodeFn;
    tree->treePayloadFn = c.treeFn;
    for (uint32_t key = 0; key < 3; key++) {
      RbTree_Insert(tree, key, &payloadCalls);
    }
    RbTree_Destroy(tree);
    EXPECT_EQ(payloadCalls, c.calls);
  }
}

TEST(RbTreeDeathTest, TheHeapPoolStopsTheProcessOnOverflowAndExhaustion) {
  MemPool pool;
  MemPool_InitStdHeap(&pool);
  EXPECT_EQ(pool.base, 0u);
  EXPECT_DEATH(pool.calloc(&pool, SIZE_MAX / 2, 4), "MemPoolStdHeapCalloc: integer overflow");
  EXPECT_DEATH(pool.alloc(&pool, SIZE_MAX - 4096), "Out of memory trying to allocate");
}

}  // namespace
